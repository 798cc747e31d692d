hv_fuzz(aws SOURCES ${CMAKE_CURRENT_LIST_DIR}/aws_fuzz.cpp DEPS hv_aws)
