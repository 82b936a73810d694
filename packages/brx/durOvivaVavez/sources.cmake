# Unit durOvivaVavez: stack traces named from the modules' symbol tables, and
# the progress indicator.
list(APPEND BRX_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CodeMap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Modules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LiveWalk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Progress.cpp)
