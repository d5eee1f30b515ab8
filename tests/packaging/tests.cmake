# The install rules and the Debian package are checked against this build tree.
target_compile_definitions(test_${name} PRIVATE BOXWARDEN_BUILD_DIR="${CMAKE_BINARY_DIR}")
set(test_labels "packaging")
