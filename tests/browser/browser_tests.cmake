# Browser test, label "browser": headless Chromium loads the example pages
# through quillhost and must show the advertisement and the masked words. It
# is skipped (exit code 77) when /usr/bin/chromium is not installed:
# scripts/install-deps.sh browser installs it. The screenshot it takes is
# kept in tests/browser/ of the build folder.
find_package(Python3 COMPONENTS Interpreter)
# example_pages over http; https_pages the same pages over https, from
# quillhost with a test certificate that Chromium is told to trust.
if(Python3_FOUND)
  foreach(pages example_pages https_pages)
    add_test(NAME browser_${pages}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/${pages}_test.py
              --quillhost $<TARGET_FILE:quillhost>
              --modules ${PROJECT_BINARY_DIR}/example/modules
              --site ${PROJECT_SOURCE_DIR}/examples/site
              --dictionary ${PROJECT_SOURCE_DIR}/examples/modules/dict.txt
              --output ${CMAKE_CURRENT_BINARY_DIR}/browser)
    set_tests_properties(browser_${pages} PROPERTIES
      LABELS browser TIMEOUT 90 SKIP_RETURN_CODE 77)
  endforeach()
endif()

# The example pages through nginx with the quill module (quill-nginx).
if(Python3_FOUND AND TARGET quill-nginx)
  add_test(NAME browser_nginx_example_pages
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/example_pages_test.py
            --quillhost $<TARGET_FILE:quill-nginx>
            --modules ${PROJECT_BINARY_DIR}/example/modules
            --site ${PROJECT_SOURCE_DIR}/examples/site
            --dictionary ${PROJECT_SOURCE_DIR}/examples/modules/dict.txt
            --output ${CMAKE_CURRENT_BINARY_DIR}/browser-nginx)
  set_tests_properties(browser_nginx_example_pages PROPERTIES
    LABELS "browser;nginx" TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

# The quilllog report page in the same browser, with JavaScript on and off;
# its screenshot is kept in tests/browser/ of the build folder as well.
if(Python3_FOUND AND TARGET quilllog)
  add_test(NAME browser_log_report
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/log_report_test.py
            --quilllog $<TARGET_FILE:quilllog>
            --output ${CMAKE_CURRENT_BINARY_DIR}/browser)
  set_tests_properties(browser_log_report PROPERTIES
    LABELS browser TIMEOUT 240 SKIP_RETURN_CODE 77)
endif()
