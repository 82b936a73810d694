// Components of package _vcl.bpl: TComponent (owner, name, owned components),
// events as method pointers, the property values that form resources carry,
// and the registry of component classes by name that the form reader uses.
//
// Adding a component class: derive from TComponent (or a control), declare
//     static bool REG SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
// handling its own property names and passing the others to its parent's
// SetProperty, implement the class with ORQ_IMPLEMENT_CLASS and register it
// once (Classes::RegisterClass<T>()) in its unit's initialisation.
#pragma once
#include <string>
#include <vector>
#include "Sysutils.h"

#ifdef ORQ_BUILDING_VCL
#define VCL_API __declspec(dllexport)
#define VCL_DATA __declspec(dllexport)
#else
#define VCL_API
#define VCL_DATA __declspec(dllimport)
#endif

namespace Classes {
struct TComponent;
struct TPropValue;
struct EReadError;
}
ORQ_CLASS_VAR(VCL_DATA, Classes_TComponent);
ORQ_CLASS_VAR(VCL_DATA, Classes_EReadError);
ORQ_CLASS_VAR(VCL_DATA, Classes_EComponentError);

namespace Classes {

// A method pointer: the code of a (published) method and the object it runs
// on. The code takes the register convention: the object in EAX, the first
// argument in EDX, the second in ECX.
template <class... A> struct TEvent {
    typedef void (REG *TCode)(void* self, A... args);
    TCode Code = nullptr;
    void* Data = nullptr;
    explicit operator bool() const { return Code != nullptr; }
    void operator()(A... args) const { if (Code) Code(Data, args...); }
    // Binds a static member routine taking its own class as self.
    template <class S> void Bind(S* self, void (REG *code)(S*, A...)) {
        Code = reinterpret_cast<TCode>(code);
        Data = self;
    }
};
typedef TEvent<System::TObject*> TNotifyEvent;

// Failure of reading a form resource; the message names the resource, the
// line and what is wrong.
struct EReadError : Sysutils::Exception {
    ORQ_CLASS(EReadError, Sysutils::Exception, Classes_EReadError);
    using Exception::Exception;
};
// Misuse of a component (duplicate name and the like).
struct EComponentError : Sysutils::Exception {
    ORQ_CLASS(EComponentError, Sysutils::Exception, Classes_EComponentError);
    using Exception::Exception;
};

// One property value of a form resource, handed to SetProperty. The As...
// readers raise EReadError (with resource and line) when the value has
// another kind; Fail raises EReadError with the given text.
enum TValueKind { vkInteger, vkString, vkIdent, vkSet, vkBinary };
struct TPropValue {
    std::string Name;               // property name, as written ("Font.Name")
    TValueKind Kind = vkInteger;
    int Int = 0;                    // vkInteger
    std::string Text;               // vkString, vkIdent, vkBinary (the bytes)
    std::vector<std::string> Items; // vkSet: the identifiers between [ ]
    std::string Resource;           // where it was read
    int Line = 0;
    TComponent* Root = nullptr;     // the form being read: events bind to its methods
    HMODULE Module = nullptr;       // module that holds the resource (icons and pictures it names)

    bool Is(const char* name) const;           // Name equals name (ASCII case ignored)
    VCL_API int AsInteger();
    VCL_API std::string AsString();
    VCL_API bool AsBoolean();                  // True / False
    VCL_API std::string AsIdent();
    // The value as one of names[0..count-1] (ASCII case ignored); its index.
    VCL_API int AsEnum(const char* const* names, int count);
    // An event: the most derived published method of the root's class with
    // the identifier's name, bound to the root.
    VCL_API void AsMethod(void** code, void** data);
    template <class... A> void AsEvent(TEvent<A...>& e) {
        AsMethod(reinterpret_cast<void**>(&e.Code), &e.Data);
    }
    [[noreturn]] VCL_API void Fail(const std::string& what);
};

typedef bool (REG *TSetPropertyProc)(TComponent* self, TPropValue& v);
typedef void (REG *TComponentProc)(TComponent* self);
typedef bool (REG *TSetParentProc)(TComponent* self, TComponent* parent);

}  // namespace Classes

extern "C" {
// TComponent's slot defaults.
VCL_API bool REG Classes_TComponent_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
VCL_API bool REG Classes_TComponent_SetParentComponent(Classes::TComponent* self, Classes::TComponent* parent);
VCL_API void REG Classes_TComponent_Loaded(Classes::TComponent* self);
// Constructor and destructor work (called by TComponent's C++ constructor
// and destructor): joins / leaves the owner's list; the destructor frees the
// owned components, last first.
VCL_API void Classes_TComponent_Constructing(Classes::TComponent* self, Classes::TComponent* owner);
VCL_API void Classes_TComponent_Destroying(Classes::TComponent* self);
// Sets Name; raises EComponentError when another component of the owner
// already has it (ASCII case ignored) or when it is not an identifier.
VCL_API void Classes_TComponent_SetName(Classes::TComponent* self, const std::string& name);
// The owned component of that name (ASCII case ignored), nil when none.
VCL_API Classes::TComponent* Classes_TComponent_FindComponent(const Classes::TComponent* self, const std::string& name);

// Registry of component classes by name. The factory creates an object of the
// class owned by owner. Registering a name twice keeps the latest.
typedef Classes::TComponent* (*TComponentFactory)(Classes::TComponent* owner);
VCL_API void Classes_RegisterClass(System::TClass cls, TComponentFactory factory);
// The factory of a registered class name (ASCII case ignored), nil when none;
// *cls receives the class.
VCL_API TComponentFactory Classes_FindClass(const std::string& name, System::TClass* cls);
}

// TComponent's slots, in order. A descendant with slots of its own repeats
// them first (slot records stay flat: the class record must be standard layout).
//   slot 0 SetProperty: one streamed property; false: not a property of the class
//   slot 1 SetParentComponent: the component's block is nested in parent's; false: refused
//   slot 2 Loaded: after the form resources were read
#define CLASSES_COMPONENT_SLOTS(T)                                      \
    Classes::TSetPropertyProc SetProperty = T::SetProperty;             \
    Classes::TSetParentProc SetParentComponent = T::SetParentComponent; \
    Classes::TComponentProc Loaded = T::Loaded;

namespace Classes {

struct TComponent : System::TObject {
    ORQ_CLASS(TComponent, System::TObject, Classes_TComponent);
    template <class T> struct TSlots { CLASSES_COMPONENT_SLOTS(T) };
    static constexpr TSetPropertyProc SetProperty = Classes_TComponent_SetProperty;
    static constexpr TSetParentProc SetParentComponent = Classes_TComponent_SetParentComponent;
    static constexpr TComponentProc Loaded = Classes_TComponent_Loaded;

    TComponent* Owner = nullptr;
    std::string Name;
    std::vector<TComponent*> Components;   // owned, in creation order; freed with the owner
    int Tag = 0;
    bool Loading = false;                  // while its form resources are read
    bool Destroying = false;

    explicit TComponent(TComponent* owner) { Classes_TComponent_Constructing(this, owner); }
    ~TComponent() { Classes_TComponent_Destroying(this); }
    int ComponentCount() const { return (int)Components.size(); }
    TComponent* FindComponent(const std::string& name) const { return Classes_TComponent_FindComponent(this, name); }
    void SetName(const std::string& name) { Classes_TComponent_SetName(this, name); }
};

template <class T> TComponent* CreateComponent(TComponent* owner) { return System::Create<T>(owner); }
template <class T> void RegisterClass() { Classes_RegisterClass(T::Class(), &CreateComponent<T>); }

// Slot calls on any component.
inline bool SetPropertyOf(TComponent* c, TPropValue& v) { return System::Slots(c).SetProperty(c, v); }

// ASCII case-insensitive comparison (names of components, classes, properties).
VCL_API bool SameName(const std::string& a, const char* b);
inline bool TPropValue::Is(const char* name) const { return SameName(Name, name); }

}  // namespace Classes
