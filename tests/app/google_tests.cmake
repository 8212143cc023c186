qm_add_test(quillmate_mime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mimesniff_test.cpp
  LIBS quillmate_mime nlohmann_json::nlohmann_json)
qm_add_test(quillmate_google_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/google_client_test.cpp
  LIBS quillmate_google fake_google)
qm_add_test(quillmate_gmail_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gmail_send_test.cpp
  LIBS quillmate_google fake_google)
if(TARGET quillmate_google_app)
  qm_add_test(quillmate_google_account_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/google_account_test.cpp
    LIBS quillmate_google_app fake_google)
endif()
