/* A C host of the engine: includes obrix.h as plain C and calls a few entry
 * points, so a C++ construct slipping into the header fails the build. Exits 0
 * when every call answers as the interface says. */
#include <arpa/inet.h>
#include <stdio.h>

#include "obrix.h"

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "obrix_c_test: %s\n", what);
    ++failures;
  }
}

int main(void) {
  int version = 0, release = -1;
  OB_SERVICE* service;
  OB_TYPES* types;
  OB_TYPES area;
  char code[3] = "xx";
  char url[256] = "http://example.com/";
  char log[2] = "";
  int32_t action = -1, delay = 0, type = -1;
  uint32_t flags = 0;

  OB_Version(&version, &release);
  expect(version == 3 && release == 0, "OB_Version");

  service = OB_Init();
  expect(service != NULL, "OB_Init");

  types = OB_AllocateTypes();
  expect(types != NULL, "OB_AllocateTypes");
  if (types != NULL) {
    expect(OB_TypeToBit(types) == 0, "OB_TypeToBit of a new set");
    expect(OB_SetThisCategory(types, 0x4, 0) == OBERROK, "OB_SetThisCategory sx");
    expect(OB_SetThisCategory(types, 0, 0x80000000u) == OBERROK, "OB_SetThisCategory u9");
    expect(OB_SetThisCategory(types, 0x3, 0) == OBERRINVCATEGORY, "invalid category");
    expect(OB_TypeToBit(types) == 0x8000000000000004ull, "OB_TypeToBit");
    expect(OB_TestThisControl(types, OB_CONTROL_URL) == OBNOTSET, "OB_TestThisControl");
    expect(OB_FreeTypes(types) == OBERROK, "OB_FreeTypes");
  }

  OB_InitTypeArea(&area);
  expect(OB_SetThisControl(&area, OB_CONTROL_DENYALL) == OBERROK && area.control == 0x200000u,
         "OB_SetThisControl on an area");
  expect(OB_TypeToBit(NULL) == OBERRNULL, "OB_TypeToBit(NULL)");
  expect(OB_FreeTypes(NULL) == OBERRNULL, "OB_FreeTypes(NULL)");
  expect(OB_FreeTypes((OB_TYPES*)(void*)service) == OBERRINVHANDLE, "OB_FreeTypes(service)");

  expect(OB_CategoryCode(2, code, sizeof code) == OBERROK && code[0] == 's' && code[1] == 'x',
         "OB_CategoryCode of bit 2 (sx)");
  expect(OB_CategoryCode(63, code, sizeof code) == OBERROK && code[0] == 'u' && code[1] == '9',
         "OB_CategoryCode of bit 63 (u9)");
  expect(OB_CategoryCode(0, code, sizeof code) == OBERRINVCATEGORY && code[0] == '\0',
         "OB_CategoryCode of a bit that is no category");
  expect(OB_CategoryCode(2, NULL, 3) == OBERRNULL, "OB_CategoryCode(NULL)");

  /* A service without policies denies all traffic, told by a flag even when
   * no message is asked for. */
  expect(OB_Filter_URL_Categorized(service, NULL, "10.0.0.1", url, &action, &delay, &type, NULL, 0,
                                   log, sizeof log, NULL, NULL, 0, NULL, &flags) == OBERROK &&
             action == OB_ACTION_DENY && type == 0 && flags == OB_VERDICT_DENY_ALL,
         "OB_Filter_URL_Categorized tells a deny-all without a message");
  action = -1;
  flags = 0;
  /* 10.0.0.1 in network byte order, as a socket address holds it. */
  expect(OB_Filter_URL_Address(service, NULL, htonl(0x0A000001u), url, &action, &delay, &type, NULL,
                               0, log, sizeof log, NULL, NULL, 0, NULL, &flags) == OBERROK &&
             action == OB_ACTION_DENY && flags == OB_VERDICT_DENY_ALL,
         "OB_Filter_URL_Address tells a deny-all for a client given as a number");

  expect(OB_FreeService(service) == OBERROK, "OB_FreeService");
  expect(OB_FreeService(NULL) == OBERRNULL, "OB_FreeService(NULL)");
  expect(OBLogRtnCodes(OBNOTFOUND)[0] == 'O', "OBLogRtnCodes");

  return failures == 0 ? 0 : 1;
}
