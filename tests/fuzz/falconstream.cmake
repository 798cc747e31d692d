hv_fuzz(falconstream SOURCES ${CMAKE_CURRENT_LIST_DIR}/falconstream_fuzz.cpp
  DEPS hv_adapter_falconcloud)
