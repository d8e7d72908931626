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
  # promtool checks the endpoint's text and the documented alert rules; once
  # found here, the test fails rather than leave it out.
  find_program(QUILL_PROMTOOL promtool)
  if(QUILL_PROMTOOL)
    set_tests_properties(metrics_e2e PROPERTIES ENVIRONMENT QUILL_PROMTOOL=${QUILL_PROMTOOL})
  endif()
  # A large site file for clients that stall: memory stays bounded.
  quill_e2e_test(large_files_e2e 300)
  # Several processes on one address with --reuse-port, one modules folder.
  quill_e2e_test(reuse_port_e2e 300)
  # One client table file for two --reuse-port processes, across restarts.
  quill_e2e_test(client_table_file_e2e 300)
  # Files the filter does not touch, sent from the file itself: exact bytes.
  quill_e2e_test(file_sending_e2e 300)
  # Byte ranges and 304s of site files, plain, throttled and filtered.
  quill_e2e_test(ranges_e2e 300)
  # SIGHUP under load: new settings without a lost request; a bad system.ini.
  quill_e2e_test(reload_e2e 300)
  # An application that answers oddly, dies, stalls or is slow for many.
  quill_e2e_test(upstream_e2e 300)
  # --access-log: a line per response, escaped, across a rotation.
  quill_e2e_test(access_log_e2e 300)

  # The same protection tests through nginx with the quill module, driven by
  # quill-nginx (quillhost's command line), and what only nginx shows.
  if(TARGET quill-nginx)
    function(quill_nginx_test name script timeout)
      add_test(NAME ${name}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/${script}.py
                --quillhost $<TARGET_FILE:quill-nginx>
                --modules ${PROJECT_BINARY_DIR}/example/modules
                --site ${PROJECT_SOURCE_DIR}/examples/site ${ARGN})
      set_tests_properties(${name} PROPERTIES LABELS "e2e;nginx" TIMEOUT ${timeout})
    endfunction()
    quill_nginx_test(nginx_protection_e2e quillhost_e2e 600 ProtectionTest NoticePageTest UpstreamTest)
    quill_nginx_test(nginx_filter_mends_e2e filter_mends_e2e 300)
    quill_nginx_test(nginx_extension_mends_e2e extension_mends_e2e 300)
    quill_nginx_test(nginx_e2e nginx_e2e 300)
  endif()
endif()
