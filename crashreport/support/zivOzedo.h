// Unit zivOzedo of package _brx.bpl: ZovUravadedo, the exception class the
// crash reporter wraps run-time error texts in.
//
// A ZovUravadedo is a run-time library Exception (Sysutils.h): class name
// "ZovUravadedo", parent Exception, Message the text it was created with. It
// is raised and released the run-time library's way (System::Raise,
// System::Free), never with C++ throw.
#pragma once
#include <string>
#include "Sysutils.h"

#include "BrxApi.h"

namespace zivOzedo {
struct ZovUravadedo;
}

// The class variable (a data export of _brx.bpl).
ORQ_CLASS_VAR(BRX_DATA, zivOzedo_ZovUravadedo);

extern "C" {
BRX_API void zivOzedo_Initialization();
BRX_API void zivOzedo_Finalization();
}

namespace zivOzedo {

struct ZovUravadedo : Sysutils::Exception {
    ORQ_CLASS(ZovUravadedo, Sysutils::Exception, zivOzedo_ZovUravadedo);
    using Exception::Exception;
};

// A new ZovUravadedo carrying message (the same as
// System::Create<ZovUravadedo>(message)). The caller owns it: it raises it,
// or releases it with System::Free. Raises EOutOfMemory when there is no
// memory left.
BRX_API ZovUravadedo* CreateZovUravadedo(const std::string& message);

}  // namespace zivOzedo
