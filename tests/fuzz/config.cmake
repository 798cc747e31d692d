# The target takes the host's whole list of adapter types, as the executable does.
hv_fuzz(config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
  DEPS hv_host_adapter_types)
