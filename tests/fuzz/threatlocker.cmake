hv_fuzz(threatlocker SOURCES ${CMAKE_CURRENT_LIST_DIR}/threatlocker_fuzz.cpp
  DEPS hv_adapter_threatlocker)
