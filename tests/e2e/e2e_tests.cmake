# End-to-end tests: quillhost over real sockets with the example modules.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  # quill_e2e_test(NAME TIMEOUT): tests/e2e/NAME.py against quillhost, the
  # example modules folder and the example site.
  function(quill_e2e_test name timeout)
    add_test(NAME ${name}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/${name}.py
              --quillhost $<TARGET_FILE:quillhost>
              --modules ${PROJECT_BINARY_DIR}/example/modules
              --site ${PROJECT_SOURCE_DIR}/examples/site)
    set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${timeout})
  endfunction()

  quill_e2e_test(quillhost_e2e 600)
  # The filter's mends as a client sees them.
  quill_e2e_test(filter_mends_e2e 300)
  # What quillhost refuses at its edges: targets, start-up, upstream fields.
  quill_e2e_test(host_edges_e2e 600)
  # Quillpost's choice of posts and the URL of its child request.
  quill_e2e_test(extension_mends_e2e 300)
  # https: the filtered site over TLS, certificate reload, redirects, and
  # handshakes that fail or stall.
  quill_e2e_test(tls_e2e 300)
  # The Prometheus endpoint of --metrics.
  quill_e2e_test(metrics_e2e 120)
  # A large site file for clients that stall: memory stays bounded.
  quill_e2e_test(large_files_e2e 300)
  # Several processes on one address with --reuse-port, one modules folder.
  quill_e2e_test(reuse_port_e2e 300)
  # Files the filter does not touch, sent from the file itself: exact bytes.
  quill_e2e_test(file_sending_e2e 300)
endif()
