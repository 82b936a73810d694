// TMainMenu and TMenuItem: the menu bar of a form, built from the items.
#include <algorithm>
#include "Menus.h"

// Keeps the tree of menu items, builds the Windows menu from it, and finds the item behind a
// command number. Menus_Add links an item to its parent or menu and enters it in one list shared
// by all menus, which Menus_FindItem searches. Menus_TMainMenu_Handle builds the menu once and
// keeps it, so items added or changed later do not show in it. The Destroying routines unlink both
// ways, so items and menus can be freed in either order.
ORQ_IMPLEMENT_CLASS(Menus::TMenuItem, Menus_TMenuItem);
ORQ_IMPLEMENT_CLASS(Menus::TMainMenu, Menus_TMainMenu);

using Menus::TMainMenu;
using Menus::TMenuItem;

namespace {
// A static inside the function is made at first use, so the list is ready even for calls made
// during static initialisation.
std::vector<TMenuItem*>& AllItems() {
    static std::vector<TMenuItem*> items;
    return items;
}
UINT nextCommand = 100;

void Remove(std::vector<TMenuItem*>& list, TMenuItem* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

void Build(HMENU menu, const std::vector<TMenuItem*>& items) {
    for (TMenuItem* i : items) {
        UINT flags = (i->Enabled ? MF_ENABLED : MF_GRAYED) | (i->Checked ? MF_CHECKED : 0);
        // Tested first: a "-" item becomes a separator even if it has items below it.
        if (i->Caption == "-") AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
        else if (!i->Items.empty()) {
            // Once attached, the popup belongs to the menu above it, and DestroyMenu on the bar
            // frees it too.
            HMENU sub = CreatePopupMenu();
            Build(sub, i->Items);
            AppendMenuA(menu, flags | MF_POPUP, (UINT_PTR)sub, i->Caption.c_str());
        } else
            AppendMenuA(menu, flags | MF_STRING, i->Command, i->Caption.c_str());
    }
}
}  // namespace

extern "C" {
UINT Menus_NewCommand() {
    // Numbers run from 100 to 0xEFFF, then start again at 100.
    if (nextCommand >= 0xF000) nextCommand = 100;   // system commands start at 0xF000
    return nextCommand++;
}

bool REG Menus_TMenuItem_SetProperty(Classes::TComponent* self, Classes::TPropValue& v) {
    auto* i = static_cast<TMenuItem*>(self);
    if (v.Is("Caption")) { i->Caption = v.AsString(); return true; }
    if (v.Is("Enabled")) { i->Enabled = v.AsBoolean(); return true; }
    if (v.Is("Checked")) { i->Checked = v.AsBoolean(); return true; }
    if (v.Is("OnClick")) { v.AsEvent(i->OnClick); return true; }
    if (v.Is("ShortCut") || v.Is("Hint") || v.Is("ImageIndex")) return true;
    return Classes_TComponent_SetProperty(self, v);
}

bool REG Menus_TMenuItem_SetParentComponent(Classes::TComponent* self, Classes::TComponent* parent) {
    auto* i = static_cast<TMenuItem*>(self);
    // The child copies the parent's Menu as it is now, so a parent item must be placed before its
    // children.
    if (auto* p = System::As<TMenuItem>(parent)) { Menus_Add(p->Menu, p, i); return true; }
    if (auto* m = System::As<TMainMenu>(parent)) { Menus_Add(m, nullptr, i); return true; }
    return false;
}

void Menus_Add(TMainMenu* menu, TMenuItem* parent, TMenuItem* item) {
    item->Menu = menu;
    item->FParent = parent;
    (parent ? parent->Items : menu->Items).push_back(item);
    // An item is listed once here, even when it is added again.
    if (std::find(AllItems().begin(), AllItems().end(), item) == AllItems().end()) AllItems().push_back(item);
}

void Menus_TMenuItem_Destroying(TMenuItem* self) {
    Remove(AllItems(), self);
    if (self->FParent) Remove(self->FParent->Items, self);
    else if (self->Menu) Remove(self->Menu->Items, self);
    // The children outlive this item, so their links are cleared; otherwise their own destruction
    // would reach into a freed list.
    for (TMenuItem* i : self->Items) i->FParent = nullptr, i->Menu = nullptr;
}

void Menus_TMainMenu_Destroying(TMainMenu* self) {
    for (TMenuItem* i : self->Items) i->Menu = nullptr;
    // A form frees its menu after its window, which took the menu bar with it.
    if (self->HandleValue && IsMenu(self->HandleValue)) DestroyMenu(self->HandleValue);
    self->HandleValue = nullptr;
}

HMENU Menus_TMainMenu_Handle(TMainMenu* self) {
    if (!self->HandleValue) {
        self->HandleValue = CreateMenu();
        Build(self->HandleValue, self->Items);
    }
    return self->HandleValue;
}

TMenuItem* Menus_FindItem(UINT command) {
    for (TMenuItem* i : AllItems())
        if (i->Command == command && i->Items.empty()) return i;
    return nullptr;
}
}
