// Unit zivOzedo: the class record of ZovUravadedo.
#include "zivOzedo.h"

ORQ_IMPLEMENT_CLASS(zivOzedo::ZovUravadedo, zivOzedo_ZovUravadedo);

extern "C" {
// The class record is static data; nothing to set up or tear down.
void zivOzedo_Initialization() {}
void zivOzedo_Finalization() {}
}

namespace zivOzedo {

ZovUravadedo* CreateZovUravadedo(const std::string& message) { return System::Create<ZovUravadedo>(message); }

}  // namespace zivOzedo
