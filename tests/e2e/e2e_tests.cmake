# End-to-end tests: quillhost over real sockets with the example modules.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME quillhost_e2e
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/quillhost_e2e.py
            --quillhost $<TARGET_FILE:quillhost>
            --modules ${PROJECT_BINARY_DIR}/example/modules
            --site ${PROJECT_SOURCE_DIR}/examples/site)
  set_tests_properties(quillhost_e2e PROPERTIES LABELS e2e TIMEOUT 600)
  add_test(NAME filter_mends_e2e
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/filter_mends_e2e.py
            --quillhost $<TARGET_FILE:quillhost>
            --modules ${PROJECT_BINARY_DIR}/example/modules
            --site ${PROJECT_SOURCE_DIR}/examples/site)
  set_tests_properties(filter_mends_e2e PROPERTIES LABELS e2e TIMEOUT 300)
  # Quillpost's choice of posts and the URL of its child request.
  add_test(NAME extension_mends_e2e
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/extension_mends_e2e.py
            --quillhost $<TARGET_FILE:quillhost>
            --modules ${PROJECT_BINARY_DIR}/example/modules
            --site ${PROJECT_SOURCE_DIR}/examples/site)
  set_tests_properties(extension_mends_e2e PROPERTIES LABELS e2e TIMEOUT 300)
endif()
