# Load test of quillhost with both modules and every protection on, label
# "load": about 30 seconds of traffic from many 127.0.0.0/8 addresses. The
# long (soak) form is the same script with a longer --duration; see
# tests/load/load_test.py. load_addresses_short is the address soak's short
# form: 50,000 distinct addresses, then the flood rule (the long form sends
# 2,000,000, more than the client table holds). Under sanitizers the RSS curve is printed but not
# checked, since the sanitizers' own memory grows with every allocation.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(QUILL_LOAD_TEST_ARGS --duration 30)
if(QUILL_SANITIZE)
  list(APPEND QUILL_LOAD_TEST_ARGS --no-rss-check)
endif()
add_test(NAME load_short
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/load_test.py
                 --quillhost $<TARGET_FILE:quillhost> --gate $<TARGET_FILE:Quillgate>
                 --post $<TARGET_FILE:Quillpost> ${QUILL_LOAD_TEST_ARGS})
set_tests_properties(load_short PROPERTIES LABELS load TIMEOUT 90)
add_test(NAME load_addresses_short
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/load_test.py
                 --quillhost $<TARGET_FILE:quillhost> --gate $<TARGET_FILE:Quillgate>
                 --post $<TARGET_FILE:Quillpost> --addresses 50000 --soak-processes 2
                 --soak-threads 8 --soak-limit 60 ${QUILL_LOAD_TEST_ARGS})
set_tests_properties(load_addresses_short PROPERTIES LABELS load TIMEOUT 90)

# Attacks on quillhost itself (slow clients, connection storm, large posts
# under a memory limit), label "load": about 40 seconds. The long form is
# described in tests/load/attack_test.py.
set(QUILL_ATTACK_TEST_ARGS)
if(QUILL_SANITIZE)
  list(APPEND QUILL_ATTACK_TEST_ARGS --sanitized)
endif()
add_test(NAME attack_short
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/attack_test.py
                 --quillhost $<TARGET_FILE:quillhost> --gate $<TARGET_FILE:Quillgate>
                 --post $<TARGET_FILE:Quillpost> ${QUILL_ATTACK_TEST_ARGS})
set_tests_properties(attack_short PROPERTIES LABELS load TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL ON)

# The shared client table under load, label "load": three quillhost
# processes with --reuse-port and one $client_table_file, flooded from new
# addresses for 15 seconds; every flooder counted once, whichever process
# took each of its connections (tests/load/table_soak_test.py; --duration
# makes the long form).
if(TARGET quillcheck)
  add_test(NAME table_soak_short
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/table_soak_test.py
                   --quillhost $<TARGET_FILE:quillhost> --modules ${PROJECT_BINARY_DIR}/example/modules
                   --site ${PROJECT_SOURCE_DIR}/examples/site --quillcheck $<TARGET_FILE:quillcheck>
                   --duration 15)
  set_tests_properties(table_soak_short PROPERTIES LABELS load TIMEOUT 180)
endif()

# Attacks from a few addresses on what every client shares (slow posts that
# announce more than they send, heads trickled into every connection), each
# with its control, label "load": about a minute. The long form is described
# in tests/load/address_attack_test.py.
add_test(NAME address_attack_short
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/address_attack_test.py
                 --quillhost $<TARGET_FILE:quillhost> --gate $<TARGET_FILE:Quillgate>
                 --post $<TARGET_FILE:Quillpost> ${QUILL_ATTACK_TEST_ARGS})
set_tests_properties(address_attack_short PROPERTIES LABELS load TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL ON)
