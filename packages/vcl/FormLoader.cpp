// Applying form descriptions to a root component, and finding the form
// resources of a class and its ancestors.
#include "FormReader.h"

using Classes::TComponent;
using Classes::TFormBlock;
using Classes::TPropValue;

namespace {

// Builds components from form text: it finds the resources of a class and its ancestors, applies
// them from the base form down, then calls Loaded on the components and last on the root.
// ApplyText parses one text into a block tree, and TLoader walks that tree, setting a component's
// properties before going into its children. Inherited blocks change components that already
// exist, while the others create new ones through a factory. An error found on the walk raises
// EReadError with resource name and line, which ends the load.
[[noreturn]] void FailAt(const std::string& resource, int line, const std::string& what) {
    Sysutils::RaiseNew<Classes::EReadError>("Form resource " + resource + ", line " + std::to_string(line) + ": " + what);
}

// cls is the class named name, or one of its descendants.
bool ClassIsOrInherits(System::TClass cls, const std::string& name) {
    for (; cls; cls = System_TObject_ClassParent(cls))
        if (Classes::SameName(System_TObject_ClassName(cls), name.c_str())) return true;
    return false;
}

// Applies one parsed text to Root. At every depth components are looked up in Root and created
// with Root, so a name must be unique in the whole form; nesting decides only the parent.
struct TLoader {
    TComponent* Root;
    std::string Resource;
    HMODULE Module;

    void Properties(TComponent* c, TFormBlock& b) {
        for (TPropValue& v : b.Properties) {
            // A setter receives only the component and the value, so the value carries its origin.
            // The form's icon setter, for one, loads from v.Module.
            v.Resource = Resource;
            v.Root = Root;
            v.Module = Module;
            if (!Classes::SetPropertyOf(c, v))
                FailAt(Resource, v.Line, "unknown property '" + v.Name + "' of " + c->ClassName() + " " + b.Name);
        }
    }

    void Children(TComponent* parent, TFormBlock& b) {
        for (TFormBlock& child : b.Children) Component(parent, child);
    }

    void Component(TComponent* parent, TFormBlock& b) {
        TComponent* c = Root->FindComponent(b.Name);
        if (b.Inherited) {
            if (!c) FailAt(Resource, b.Line, "inherited component '" + b.Name + "' is not in the base form");
            // The block may name the component's class or an ancestor of it, but not an unrelated
            // or more derived class.
            if (!ClassIsOrInherits(c->ClassType, b.ClassName))
                FailAt(Resource, b.Line, "inherited component '" + b.Name + "' is a " + c->ClassName() + ", not a " + b.ClassName);
        } else {
            if (c) FailAt(Resource, b.Line, "a component named '" + b.Name + "' already exists");
            System::TClass cls = nullptr;
            TComponentFactory factory = Classes_FindClass(b.ClassName, &cls);
            if (!factory) FailAt(Resource, b.Line, "unknown class '" + b.ClassName + "'");
            c = factory(Root);
            // Set before the name, parent and properties, so that code run by those steps can see
            // that a load is going on.
            c->Loading = true;
            c->SetName(b.Name);
            // At the form's own level a component need not take a parent (datasets, menus).
            if (!System::Slots(c).SetParentComponent(c, parent) && parent != Root)
                FailAt(Resource, b.Line, "a " + c->ClassName() + " cannot be placed in " + parent->ClassName() + " " + parent->Name);
        }
        Properties(c, b);
        Children(c, b);
    }

    void Apply(TFormBlock& b) {
        // A base form's text names the base class while Root is of the derived class, so an
        // ancestor's name is accepted too.
        if (!ClassIsOrInherits(Root->ClassType, b.ClassName))
            FailAt(Resource, b.Line, "the class '" + b.ClassName + "' is not " + Root->ClassName() + " or one of its ancestors");
        Root->Loading = true;
        Root->Name = b.Name;   // a descendant's resource renames the form; forms of one class may share a name
        Properties(Root, b);
        Children(Root, b);
    }
};

// The whole text is parsed before the loader touches root, so a syntax error leaves root as it
// was. With mayInherit false, an outermost 'inherited' block is refused at the same early point.
void ApplyText(TComponent* root, const char* text, size_t length, const std::string& resource, bool mayInherit,
               HMODULE module) {
    // The tree is heap-held and freed in the finally part: a raise runs no destructors.
    TFormBlock* block = new TFormBlock;
    System::TryFinally(
        [&] {
            Classes::TParseError error;
            if (!Classes_ParseForm(text, length, block, &error)) FailAt(resource, error.Line, error.Message);
            if (block->Inherited && !mayInherit)
                FailAt(resource, block->Line, "'inherited' form without a base form resource");
            TLoader loader{root, resource, module};
            loader.Apply(*block);
        },
        [&] { delete block; });
}

// Text points into the module's resource data and is not a copy: it is valid while Module stays
// loaded, and its end is given by Length, not by a zero.
struct TFormResource {
    System::TClass Class;
    std::string Name;
    const char* Text;
    size_t Length;
    bool Inherited;
    HMODULE Module;
};

// Finds the module whose image contains the address, so a form class in a DLL gets its resource
// from that DLL. The reference count is left alone, so the handle must not be freed.
HMODULE ModuleOf(const void* address) {
    HMODULE m = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)address, &m))
        return nullptr;
    return m;
}

std::string ModuleName(HMODULE m) {
    char path[MAX_PATH] = "";
    DWORD n = GetModuleFileNameA(m, path, sizeof path);
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The RCDATA resource named after cls in the module of cls; false when missing.
bool FindFormResource(System::TClass cls, TFormResource& r) {
    r.Class = cls;
    // Filled in before the lookup, because the caller puts the name in its error message when the
    // result is false.
    r.Name = System_TObject_ClassName(cls);
    HMODULE m = ModuleOf(cls);
    r.Module = m;
    HRSRC res = m ? FindResourceA(m, r.Name.c_str(), (LPCSTR)RT_RCDATA) : nullptr;
    HGLOBAL g = res ? LoadResource(m, res) : nullptr;
    r.Text = g ? (const char*)LockResource(g) : nullptr;
    r.Length = res ? SizeofResource(m, res) : 0;
    if (!r.Text) return false;
    // The first word after blanks and comment lines says whether it builds on a base form.
    size_t i = 0;
    for (;;) {
        while (i < r.Length && (r.Text[i] == ' ' || r.Text[i] == '\t' || r.Text[i] == '\r' || r.Text[i] == '\n')) ++i;
        if (i + 1 < r.Length && r.Text[i] == '/' && r.Text[i + 1] == '/') {
            while (i < r.Length && r.Text[i] != '\n') ++i;
            continue;
        }
        break;
    }
    // The length is tested first, so the nine characters are read only if they are there. The scan
    // stops at Length, so the subtraction cannot wrap.
    r.Inherited = r.Length - i >= 9 && Classes::SameName(std::string(r.Text + i, 9), "inherited");
    return true;
}

}  // namespace

// Resource names in the text are looked up in the executable. Loaded is not called here; that is
// left to Classes_LoadedAll.
extern "C" void Classes_ReadComponentText(TComponent* root, const char* text, size_t length, const std::string& resource) {
    ApplyText(root, text, length, resource, true, GetModuleHandleA(nullptr));
}

extern "C" void Classes_LoadedAll(TComponent* root) {
    // The size is read again on each pass, so components appended by a Loaded call are reached as
    // well.
    for (size_t i = 0; i < root->Components.size(); ++i) {
        TComponent* c = root->Components[i];
        System::Slots(c).Loaded(c);
    }
    System::Slots(root).Loaded(root);
}

extern "C" void Classes_ReadFormResources(TComponent* root, System::TClass stopAt) {
    std::vector<TFormResource> chain;
    for (System::TClass cls = root->ClassType; cls && cls != stopAt; cls = System_TObject_ClassParent(cls)) {
        TFormResource r;
        if (!FindFormResource(cls, r)) {
            if (cls == root->ClassType)
                Sysutils::RaiseNew<Classes::EReadError>("Form resource " + r.Name + " not found in " +
                                                        ModuleName(ModuleOf(cls)));
            continue;   // a class between them may add code only
        }
        chain.push_back(r);
        if (!r.Inherited) break;
    }
    // Runs from the base form to the most derived one. If TC inherits, TB has no resource and TA
    // is the base, the chain is TC, TA: TA is applied first with mayInherit false (2 < 2), then TC
    // with true (1 < 2).
    for (size_t i = chain.size(); i-- > 0;)
        ApplyText(root, chain[i].Text, chain[i].Length, chain[i].Name, i + 1 < chain.size(), chain[i].Module);
    Classes_LoadedAll(root);
}
