# The host's list of adapter types comes with the executable's sources, so the target links
# every adapter as the executable does.
get_property(hv_fuzz_adapters GLOBAL PROPERTY HV_ADAPTER_LIBRARIES)
hv_fuzz(config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/host/adapter_types.cpp
  DEPS hv_host ${hv_fuzz_adapters})
