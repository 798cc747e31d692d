hv_fuzz(graphql SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphql_fuzz.cpp DEPS hv_adapter_wiz hv_graphql)
