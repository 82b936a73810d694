// The deep chains of the tracer bench (deep_chain.h), with frame pointers.
#include "deep_chain.h"

static volatile int deepSink;

template <int N> __attribute__((noinline)) int DeepLevel(TDeepState* s) {
    int r;
    s->CallLine = __LINE__; r = DeepLevel<N - 1>(s);
    deepSink = r;
    return r + N;
}

template <> __attribute__((noinline)) int DeepLevel<0>(TDeepState* s) {
    SetEvent(s->Ready);
    s->WaitLine = __LINE__; WaitForSingleObject(s->Release, INFINITE);
    return deepSink;
}

__attribute__((noinline)) int DeepEntry(TDeepState* s, int depth) {
    int r = 0;
    switch (depth) {
    case 30: r = DeepLevel<29>(s); break;
    case 100: r = DeepLevel<99>(s); break;
    case 250: r = DeepLevel<249>(s); break;
    default: return 0;
    }
    deepSink = r;
    return r;
}

__attribute__((noinline)) int DeepRecursion(TDeepState* s, int depth) {
    if (depth <= 0) {
        SetEvent(s->Ready);
        WaitForSingleObject(s->Release, INFINITE);
        return deepSink;
    }
    int r = DeepRecursion(s, depth - 1);
    deepSink = r;  // keeps the call a call, not a jump
    return r + 1;
}
