# Unit dadAdoVuz: the pure decoder core (a static library the tests link on
# their own) and the live-memory layer that _brx.bpl exports.
add_library(dadadovuz_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core/X86Tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/X86Decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/X86Format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/FunctionAnalysis.cpp)
target_include_directories(dadadovuz_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/core)
target_link_libraries(dadadovuz_core PRIVATE orq_flags)
list(APPEND BRX_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dadAdoVuz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExportNames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Disassembly.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Unit.cpp)
list(APPEND BRX_LIBS dadadovuz_core)
# The decoder clears its 60-byte result for every instruction: plain stores,
# not "rep stos", whose start-up costs as much as the rest of a decode.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/core/X86Decoder.cpp PROPERTIES
  COMPILE_OPTIONS "-mstringop-strategy=unrolled_loop")
