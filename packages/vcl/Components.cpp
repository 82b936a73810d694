// TComponent, property values and the registry of component classes.
#include <cctype>
#include "Components.h"

// Holds the ownership tree of components, the list of classes that can be created by name, and the
// typed access to property values read from a form resource. An owner frees its components, and a
// component freed on its own takes itself off the owner's list. Property values are checked
// against the kind that the property asks for; a mismatch raises EReadError with the resource and
// line, so a setter gets either a usable value or none.
ORQ_IMPLEMENT_CLASS(Classes::TComponent, Classes_TComponent);
ORQ_IMPLEMENT_CLASS(Classes::EReadError, Classes_EReadError);
ORQ_IMPLEMENT_CLASS(Classes::EComponentError, Classes_EComponentError);

using Classes::TComponent;
using Classes::TPropValue;

namespace Classes {
bool SameName(const std::string& a, const char* b) {
    size_t i = 0;
    // Stops at the end of the shorter name; the test below then demands that both have ended, so
    // "Edit" and "Edit1" differ. The casts are needed because toupper is undefined for negative
    // characters.
    for (; i < a.size() && b[i]; ++i)
        if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
    return i == a.size() && !b[i];
}
}  // namespace Classes

// ---- TComponent ------------------------------------------------------------
extern "C" {
bool REG Classes_TComponent_SetProperty(TComponent* self, TPropValue& v) {
    if (v.Is("Tag")) { self->Tag = v.AsInteger(); return true; }
    if (v.Is("Name")) { self->SetName(v.AsString()); return true; }
    // End of the chain of SetProperty calls: false tells the caller that the property is unknown.
    return false;
}
bool REG Classes_TComponent_SetParentComponent(TComponent*, TComponent*) { return false; }
void REG Classes_TComponent_Loaded(TComponent* self) { self->Loading = false; }

void Classes_TComponent_Constructing(TComponent* self, TComponent* owner) {
    self->Owner = owner;
    if (owner) owner->Components.push_back(self);
}

void Classes_TComponent_Destroying(TComponent* self) {
    self->Destroying = true;
    // Owned components go last first: later ones may refer to earlier ones.
    while (!self->Components.empty()) {
        // The last component is read afresh each round, so the loop copes when freeing one
        // component removes others. It leaves the list and loses its owner before Free, otherwise
        // its own call of this routine would search the list again.
        TComponent* c = self->Components.back();
        self->Components.pop_back();
        c->Owner = nullptr;
        System::Free(c);
    }
    // For a component freed directly; without this the owner would later free it a second time.
    if (self->Owner) {
        auto& list = self->Owner->Components;
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == self) { list.erase(list.begin() + i); break; }
        self->Owner = nullptr;
    }
}

TComponent* Classes_TComponent_FindComponent(const TComponent* self, const std::string& name) {
    // Several components may be unnamed, so an empty name finds none of them.
    if (name.empty()) return nullptr;
    for (TComponent* c : self->Components)
        if (Classes::SameName(c->Name, name.c_str())) return c;
    return nullptr;
}

void Classes_TComponent_SetName(TComponent* self, const std::string& name) {
    // A change of case alone goes on: from "edit1" to "Edit1" the search below finds the component
    // itself, which is allowed.
    if (Classes::SameName(self->Name, name.c_str()) && self->Name == name) return;
    // Accepts a letter or underscore followed by letters, digits or underscores: "_x1" passes,
    // "2nd" does not. An empty name is not valid here but is let through below, which makes the
    // component unnamed.
    bool valid = !name.empty() && (std::isalpha((unsigned char)name[0]) || name[0] == '_');
    for (unsigned char c : name) valid = valid && (std::isalnum(c) || c == '_');
    if (!name.empty() && !valid)
        Sysutils::RaiseNew<Classes::EComponentError>("'" + name + "' is not a valid component name");
    // Names need to be unique within one owner; without an owner there is nothing to compare with.
    if (self->Owner) {
        TComponent* other = self->Owner->FindComponent(name);
        if (other && other != self)
            Sysutils::RaiseNew<Classes::EComponentError>("A component named " + name + " already exists");
    }
    self->Name = name;
}
}

// ---- Class registry --------------------------------------------------------
namespace {
struct TRegistered { System::TClass Class; TComponentFactory Factory; };
std::vector<TRegistered>& Registry() {
    // Built at the first call, so a class may register during static initialisation, whatever the
    // order of the units.
    static std::vector<TRegistered> list;
    return list;
}
}  // namespace

extern "C" void Classes_RegisterClass(System::TClass cls, TComponentFactory factory) {
    // Names are compared without regard to case, and a second registration of a name replaces the
    // first in its place, so the list holds no duplicates.
    std::string name = System_TObject_ClassName(cls);
    for (TRegistered& r : Registry())
        if (Classes::SameName(System_TObject_ClassName(r.Class), name.c_str())) { r = {cls, factory}; return; }
    Registry().push_back({cls, factory});
}

// The result is nil for an unknown name, and then *cls keeps its old value. Callers that need just
// the factory pass nil for cls.
extern "C" TComponentFactory Classes_FindClass(const std::string& name, System::TClass* cls) {
    for (TRegistered& r : Registry())
        if (Classes::SameName(System_TObject_ClassName(r.Class), name.c_str())) {
            if (cls) *cls = r.Class;
            return r.Factory;
        }
    return nullptr;
}

// ---- Property values -------------------------------------------------------
namespace {
const char* KindName(Classes::TValueKind k) {
    switch (k) {
    case Classes::vkInteger: return "a number";
    case Classes::vkString: return "a string";
    case Classes::vkIdent: return "an identifier";
    case Classes::vkSet: return "a set";
    default: return "a binary value";
    }
}
}  // namespace

void TPropValue::Fail(const std::string& what) {
    // The raise does not return, and callers depend on that: the getters read the value right
    // after their check, and AsEnum has no result after its call.
    Sysutils::RaiseNew<Classes::EReadError>("Form resource " + Resource + ", line " + std::to_string(Line) + ": " + what);
}

int TPropValue::AsInteger() {
    if (Kind != vkInteger) Fail("property " + Name + ": a number expected, found " + KindName(Kind));
    return Int;
}

std::string TPropValue::AsString() {
    if (Kind != vkString) Fail("property " + Name + ": a string expected, found " + KindName(Kind));
    return Text;
}

std::string TPropValue::AsIdent() {
    if (Kind != vkIdent) Fail("property " + Name + ": an identifier expected, found " + KindName(Kind));
    return Text;
}

bool TPropValue::AsBoolean() {
    static const char* const names[] = {"False", "True"};
    // The position in the list is the value: "False" gives 0 and "True" gives 1, in either case of
    // letters.
    return AsEnum(names, 2) == 1;
}

// Returns the position of the identifier in names, so callers that cast it must list the names in
// the order of their enumeration. Otherwise the error text names all choices.
int TPropValue::AsEnum(const char* const* names, int count) {
    std::string id = AsIdent();
    for (int i = 0; i < count; ++i)
        if (Classes::SameName(id, names[i])) return i;
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? ", " : "") + std::string(names[i]);
    Fail("property " + Name + ": '" + id + "' is not one of " + list);
}

void TPropValue::AsMethod(void** code, void** data) {
    std::string id = AsIdent();
    if (!Root) Fail("property " + Name + ": no form to bind the event to");
    // Looked up in the actual class of the form, so methods published by a descendant are found.
    void* method = System_TObject_MethodAddress(Root->ClassType, id.c_str());
    if (!method)
        Fail("property " + Name + ": the form class " + Root->ClassName() + " has no published method '" + id + "'");
    *code = method;
    *data = Root;
}
