hv_fuzz(control SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_fuzz.cpp DEPS hv_vrxclient)
