# Scale-out test, label "cluster": HAProxy (Debian's haproxy package) in front
# of three quillhost nodes with the example modules, on loopback.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(QUILL_HAPROXY haproxy PATHS /usr/sbin /usr/local/sbin)
if(NOT QUILL_HAPROXY)
  # The test still runs and says what is missing.
  set(QUILL_HAPROXY /usr/sbin/haproxy)
endif()
add_test(NAME cluster_haproxy
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/cluster_test.py
                 --haproxy ${QUILL_HAPROXY}
                 --quillhost $<TARGET_FILE:quillhost>
                 --modules ${PROJECT_BINARY_DIR}/example/modules
                 --site ${PROJECT_SOURCE_DIR}/examples/site)
set_tests_properties(cluster_haproxy PROPERTIES LABELS cluster TIMEOUT 300)
