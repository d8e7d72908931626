# The example_modules target assembles build/example/modules/: both modules,
# system.ini and the data files they name, ready for
# quillhost --modules build/example/modules --root examples/site.
set(EXAMPLE_SOURCE ${PROJECT_SOURCE_DIR}/examples/modules)
set(EXAMPLE_MODULES ${PROJECT_BINARY_DIR}/example/modules)
set(EXAMPLE_DATA ad.txt ccurl.txt injection.txt bastfile/normal.db)

set(example_commands
  COMMAND ${CMAKE_COMMAND} -E make_directory ${EXAMPLE_MODULES}/bastfile
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Quillgate> $<TARGET_FILE:Quillpost> ${EXAMPLE_MODULES}/)
# system.ini is the file the README has people edit: a copy they edited is
# kept (examples/copy_unless_edited.cmake).
list(APPEND example_commands
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${EXAMPLE_SOURCE}/system.ini -DTARGET=${EXAMPLE_MODULES}/system.ini
          -P ${PROJECT_SOURCE_DIR}/examples/copy_unless_edited.cmake)
foreach(data_file ${EXAMPLE_DATA})
  list(APPEND example_commands
    COMMAND ${CMAKE_COMMAND} -E copy ${EXAMPLE_SOURCE}/${data_file} ${EXAMPLE_MODULES}/${data_file})
endforeach()
set(example_depends Quillgate Quillpost)
if(TARGET quilldict)
  # The dictionary is kept as plain UTF-8 text and scrambled here.
  list(APPEND example_commands
    COMMAND $<TARGET_FILE:quilldict> encode ${EXAMPLE_SOURCE}/dict.txt ${EXAMPLE_MODULES}/dict.dat)
  list(APPEND example_depends quilldict)
endif()

add_custom_target(example_modules ALL
  ${example_commands}
  DEPENDS ${example_depends}
  SOURCES ${EXAMPLE_SOURCE}/system.ini ${EXAMPLE_SOURCE}/dict.txt
  COMMENT "Assembling the example modules folder"
  VERBATIM)
