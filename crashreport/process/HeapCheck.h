// The heaps a report needs, checked: the process heap (the run-time
// library's objects, the thread registry, Wine's own calls) and the C
// run-time's heap (every module's strings, through msvcrt's malloc). A
// process in which one of them fails validation cannot safely go on.
#pragma once
#include <windows.h>

// Makes the reserve heap that every module's operator new draws from once
// the C run-time's heap is found damaged (AllocRoute.h). Only the first
// crash reporter of a process makes one; false when none could be made.
// Never raises.
bool CreateReserveHeap();

// True when the C run-time's heap fails validation: then every module's
// operator new draws from the reserve (when there is one) from here on.
// False leaves the route as it is. Validated without taking the heap's lock (a thread that faulted
// inside the heap's code keeps that lock for ever), so a heap in use by a
// running thread may look damaged for a moment: a failure counts only when
// it repeats. Never raises; allocates nothing.
bool RouteAroundDamagedCrtHeap();

// True when the process heap or the C run-time's heap fails validation (as
// above). When neither does, a route that RouteAroundDamagedCrtHeap took on
// a passing failure goes back to msvcrt. Never raises; allocates nothing.
bool ProcessHeapsDamaged();
