hv_fuzz(okta SOURCES ${CMAKE_CURRENT_LIST_DIR}/okta_fuzz.cpp DEPS hv_adapter_okta)
