// The report of a thread that cannot allocate: a fault met inside the
// process heap's own code (a heap that the failing code overwrote) leaves
// that heap's lock taken by the failing thread for ever, and its lists
// broken. Nothing the handling flow does can then end: every other thread
// waits for the lock at its first allocation (Wine's own calls allocate from
// that heap too), and the failing thread faults again at its next one.
// Such a problem is written here without any heap (a static buffer, the
// report file's name prepared at installation, ntdll's file calls), and the
// process is ended.
#pragma once
#include <windows.h>

// Prepares what the report needs (the report file's full name, ntdll's
// entry points, the process heap's lock). Installation step; may allocate;
// never raises. The report file's name is the one set at this moment.
void PrepareLastWords();

// True when the calling thread holds the process heap's lock and its last
// making of an exception object failed: the state described above. Reads
// fields only; allocates nothing.
bool HeapLostUnderThisThread();

// Appends a short report of the problem (header, exception class and
// message, the closing line of a failed composition with failureAddress) to
// the report file, then ends the process: exit code 1 when the report was
// written, 3 when it could not be (2 would
// read as a restart). Allocates nothing; a second caller (any
// thread) ends the process at once.
[[noreturn]] void WriteLastWordsAndEnd(const EXCEPTION_RECORD* record, void* failureAddress);

// The text WriteLastWordsAndEnd writes, composed into buffer (size bytes,
// always terminated); its length. Pure apart from the clock, the process id
// and the module name of the faulting address; allocates nothing.
size_t ComposeLastWords(const EXCEPTION_RECORD* record, void* failureAddress, char* buffer, size_t size);
