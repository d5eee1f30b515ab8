set(test_labels "docker")
set(test_timeout 600)
