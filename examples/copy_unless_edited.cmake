# cmake -DSOURCE=... -DTARGET=... -P copy_unless_edited.cmake
# Copies SOURCE to TARGET, unless TARGET was edited since the last copy: the
# text copied last is kept beside it as TARGET.example, and an edited TARGET
# (one that differs from it) stays as it is.
set(pristine "${TARGET}.example")
if(EXISTS "${TARGET}" AND EXISTS "${pristine}")
  file(READ "${TARGET}" current)
  file(READ "${pristine}" copied)
  if(NOT current STREQUAL copied)
    message(STATUS "${TARGET} was edited: kept (the example's own is ${SOURCE})")
    return()
  endif()
endif()
configure_file("${SOURCE}" "${TARGET}" COPYONLY)
configure_file("${SOURCE}" "${pristine}" COPYONLY)
