# The process view: guarded reads of this process, its images and its
# process block, for every unit of _brx.bpl and for the crash reporter.
list(APPEND BRX_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessView.cpp)
