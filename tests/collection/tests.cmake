set(test_labels "docker")
set(test_timeout 300)
# The Docker fixture of the engine's tests: the test image and containers.
target_sources(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine/docker_fixture.cpp)
