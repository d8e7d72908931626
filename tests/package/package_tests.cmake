# Package test, label "package": scripts/package.sh deb from this build
# folder, checked by lintian, installed, upgraded and purged by dpkg (as root;
# it runs alone, since it installs on this machine). It is skipped (exit code
# 77) without dpkg-dev and debhelper: scripts/install-deps.sh package.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME deb_package
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/deb_package_test.py
            --build ${PROJECT_BINARY_DIR} --site ${PROJECT_SOURCE_DIR}/examples/site)
  set_tests_properties(deb_package PROPERTIES LABELS package TIMEOUT 900 SKIP_RETURN_CODE 77 RUN_SERIAL ON)
endif()
