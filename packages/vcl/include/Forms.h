// Unit Forms of package _vcl.bpl (skeleton: later work fills it).
#pragma once
#ifdef ORQ_BUILDING_VCL
#define VCL_API __declspec(dllexport)
#else
#define VCL_API
#endif
extern "C" {
VCL_API void Forms_Initialization();
VCL_API void Forms_Finalization();
}
extern "C" {
// Skeleton main window: a top-level window with the title, and the message
// loop until it is closed.
VCL_API void Forms_RunSkeletonWindow(const char* title);
}
