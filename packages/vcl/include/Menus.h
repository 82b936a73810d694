// Menus of package _vcl.bpl: TMainMenu (a menu bar, HMENU) and TMenuItem
// (its entries; an item with items of its own is a pop-up). A form shows
// the main menu its Menu property names.
#pragma once
#include "Components.h"

namespace Menus {
struct TMenuItem;
struct TMainMenu;
}
ORQ_CLASS_VAR(VCL_DATA, Menus_TMenuItem);
ORQ_CLASS_VAR(VCL_DATA, Menus_TMainMenu);

extern "C" {
VCL_API bool REG Menus_TMenuItem_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
VCL_API bool REG Menus_TMenuItem_SetParentComponent(Classes::TComponent* self, Classes::TComponent* parent);
VCL_API void Menus_TMenuItem_Destroying(Menus::TMenuItem* self);
VCL_API void Menus_TMainMenu_Destroying(Menus::TMainMenu* self);
// Adds item as the last entry of parent (a TMenuItem) or menu (when parent is nil).
VCL_API void Menus_Add(Menus::TMainMenu* menu, Menus::TMenuItem* parent, Menus::TMenuItem* item);
// The menu bar, made from the items on first use; owned by the menu.
VCL_API HMENU Menus_TMainMenu_Handle(Menus::TMainMenu* self);
// A new command identifier for an item.
VCL_API UINT Menus_NewCommand();
// The item with that command identifier (WM_COMMAND), nil when none.
VCL_API Menus::TMenuItem* Menus_FindItem(UINT command);
}

namespace Menus {

struct TMenuItem : Classes::TComponent {
    ORQ_CLASS(TMenuItem, Classes::TComponent, Menus_TMenuItem);
    static constexpr Classes::TSetPropertyProc SetProperty = Menus_TMenuItem_SetProperty;
    static constexpr Classes::TSetParentProc SetParentComponent = Menus_TMenuItem_SetParentComponent;
    std::string Caption;             // "-" is a separator
    bool Enabled = true;
    bool Checked = false;
    UINT Command = 0;                // WM_COMMAND identifier, unique in the process
    std::vector<TMenuItem*> Items;   // not owned: the owner frees them
    TMenuItem* FParent = nullptr;   // the item it is an entry of (nil: the menu bar)
    TMainMenu* Menu = nullptr;
    Classes::TNotifyEvent OnClick;
    explicit TMenuItem(Classes::TComponent* owner) : TComponent(owner) { Command = Menus_NewCommand(); }
    ~TMenuItem() { Menus_TMenuItem_Destroying(this); }
    void Click() { OnClick(this); }
};

struct TMainMenu : Classes::TComponent {
    ORQ_CLASS(TMainMenu, Classes::TComponent, Menus_TMainMenu);
    std::vector<TMenuItem*> Items;   // top-level entries, not owned
    HMENU HandleValue = nullptr;
    explicit TMainMenu(Classes::TComponent* owner) : TComponent(owner) {}
    ~TMainMenu() { Menus_TMainMenu_Destroying(this); }
    HMENU Handle() { return Menus_TMainMenu_Handle(this); }
};

}  // namespace Menus
