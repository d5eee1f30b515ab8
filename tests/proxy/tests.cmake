# The slow-header case waits out the proxy's 30-second header time-out.
set(test_timeout 600)
