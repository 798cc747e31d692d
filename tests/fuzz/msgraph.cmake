hv_fuzz(msgraph SOURCES ${CMAKE_CURRENT_LIST_DIR}/msgraph_fuzz.cpp DEPS hv_msgraph)
