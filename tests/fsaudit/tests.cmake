# Real FUSE mounts in private mount namespaces: needs root and /dev/fuse.
set(test_labels "fuse")
set(test_timeout 300)
