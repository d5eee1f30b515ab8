set(test_labels "docker")
set(test_timeout 600)
# The shell helpers of the engine tests.
target_sources(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine/docker_fixture.cpp)
