# GBK_ROW_TABLE is generated from common/data/cp936-to-gbk.tsv at build time.
#
# Included from common/CMakeLists.txt it adds the generated source to
# quill_common. Run as a script (cmake -DINPUT=... -DOUTPUT=... -P this file) it
# writes that source. The generator is CMake itself, so the table is produced
# the same way when cross-compiling: nothing is built for the target first.

# Code-unit ranges whose rows of 128 are kept; every other row is absent.
set(GBK_KEPT_RANGES
  0x0000 0x02FF  0x0380 0x047F  0x2000 0x207F  0x2100 0x237F
  0x2400 0x267F  0x3000 0x32FF  0x3380 0x33FF  0x4E00 0x9FFF
  0xE000 0xE87F  0xF900 0xFA7F  0xFE00 0xFE7F  0xFF00 0xFFFF)
set(GBK_EXPECTED_ROWS 213)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(gbk_table_source ${CMAKE_CURRENT_BINARY_DIR}/gbk_table.cpp)
  set(gbk_table_data ${CMAKE_CURRENT_SOURCE_DIR}/data/cp936-to-gbk.tsv)
  add_custom_command(
    OUTPUT ${gbk_table_source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${gbk_table_data} -DOUTPUT=${gbk_table_source}
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${gbk_table_data} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Generating the GBK conversion table"
    VERBATIM)
  target_sources(quill_common PRIVATE ${gbk_table_source})
  return()
endif()

# ---- script mode: write the table ------------------------------------------

if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "gbk_table.cmake: pass -DINPUT=<tsv> -DOUTPUT=<cpp>")
endif()

set(kept_rows "")
list(LENGTH GBK_KEPT_RANGES range_items)
math(EXPR last_item "${range_items} - 1")
foreach(i RANGE 0 ${last_item} 2)
  math(EXPR j "${i} + 1")
  list(GET GBK_KEPT_RANGES ${i} first)
  list(GET GBK_KEPT_RANGES ${j} last)
  math(EXPR first_row "${first} >> 7")
  math(EXPR last_row "${last} >> 7")
  foreach(row RANGE ${first_row} ${last_row})
    set(kept_${row} 1)
    list(APPEND kept_rows ${row})
  endforeach()
endforeach()
list(LENGTH kept_rows kept_count)
if(NOT kept_count EQUAL GBK_EXPECTED_ROWS)
  message(FATAL_ERROR "gbk_table.cmake: ${kept_count} kept rows, expected ${GBK_EXPECTED_ROWS}")
endif()

# One line per mapped code unit: "XXXX<TAB>BB" or "XXXX<TAB>LLTT" (lead first).
file(STRINGS ${INPUT} lines)
set(mapped 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9A-F][0-9A-F][0-9A-F][0-9A-F])\t([0-9A-F][0-9A-F])([0-9A-F][0-9A-F])?$")
    message(FATAL_ERROR "gbk_table.cmake: malformed line '${line}' in ${INPUT}")
  endif()
  set(lead ${CMAKE_MATCH_2})
  set(trail ${CMAKE_MATCH_3})
  math(EXPR code "0x${CMAKE_MATCH_1}")
  math(EXPR row "${code} >> 7")
  math(EXPR column "${code} & 127")
  if(NOT kept_${row})
    message(FATAL_ERROR "gbk_table.cmake: U+${CMAKE_MATCH_1} lies outside the kept rows")
  endif()
  if(DEFINED value_${row}_${column})
    message(FATAL_ERROR "gbk_table.cmake: U+${CMAKE_MATCH_1} is listed twice")
  endif()
  # The stored value has the lead byte in its low 8 bits.
  if(trail)
    set(value_${row}_${column} "0x${trail}${lead}")
  else()
    set(value_${row}_${column} "0x00${lead}")
  endif()
  math(EXPR mapped "${mapped} + 1")
endforeach()

set(text "// Generated from common/data/cp936-to-gbk.tsv by common/gbk_table.cmake.\n")
string(APPEND text "// ${mapped} mapped code units in ${kept_count} rows; do not edit.\n")
string(APPEND text "#include \"common/gbk_convert.h\"\n\nnamespace {\n")
foreach(row IN LISTS kept_rows)
  string(APPEND text "const uint16_t ROW_${row}[128] = {")
  foreach(column RANGE 0 127)
    math(EXPR in_line "${column} % 8")
    if(in_line EQUAL 0)
      string(APPEND text "\n   ")
    endif()
    if(DEFINED value_${row}_${column})
      string(APPEND text " ${value_${row}_${column}},")
    else()
      string(APPEND text " 0xFFFD,")
    endif()
  endforeach()
  string(APPEND text "\n};\n")
endforeach()
string(APPEND text "}  // namespace\n\nconst uint16_t* const GBK_ROW_TABLE[GBK_ROW_COUNT] = {")
foreach(row RANGE 0 511)
  math(EXPR in_line "${row} % 8")
  if(in_line EQUAL 0)
    string(APPEND text "\n   ")
  endif()
  if(kept_${row})
    string(APPEND text " ROW_${row},")
  else()
    string(APPEND text " nullptr,")
  endif()
endforeach()
string(APPEND text "\n};\n")

# Write through a temporary name so a failed run leaves no half table behind.
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
