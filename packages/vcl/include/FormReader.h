// Reading form resources (format: packages/vcl/README.md).
//
// The parser is pure: text in, a tree of blocks out, or the line and text of
// the first error. The loader applies trees to a root component (a form):
// it creates the components an object block names, finds the ones an
// inherited block names, and sets their properties through their
// SetProperty slots. Every error raises Classes::EReadError with a message
// "Form resource NAME, line N: what is wrong".
#pragma once
#include "Components.h"

namespace Classes {

struct TFormBlock {
    bool Inherited = false;          // "inherited": the component exists already
    std::string Name;
    std::string ClassName;
    int Line = 0;
    std::vector<TPropValue> Properties;
    std::vector<TFormBlock> Children;
};

struct TParseError {
    int Line = 0;
    std::string Message;
};

}  // namespace Classes

extern "C" {
// Parses one form description; false with *error filled when it is not one.
// Never raises.
VCL_API bool Classes_ParseForm(const char* text, size_t length, Classes::TFormBlock* block, Classes::TParseError* error);
// Parses text and applies it to root (the root block's class must be root's
// class or one of its ancestors); resource names the text in messages.
// Does not run the Loaded slots. Raises EReadError.
VCL_API void Classes_ReadComponentText(Classes::TComponent* root, const char* text, size_t length,
                                       const std::string& resource);
// Reads the form resources of root's class and of its ancestors up to (not
// including) stopAt: RCDATA named after each class, in the module that holds
// the class; the topmost one is the first "object" resource met going up.
// Then runs the Loaded slots of root's components and of root. Raises
// EReadError when root's own class has no resource, or any resource is wrong.
VCL_API void Classes_ReadFormResources(Classes::TComponent* root, System::TClass stopAt);
// Runs the Loaded slot of every component owned by root, then root's; clears Loading.
VCL_API void Classes_LoadedAll(Classes::TComponent* root);
}
