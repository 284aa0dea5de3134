/*
 * obrix.h: the Obrix engine's programming interface.
 *
 * How the interface works:
 *  - A host program makes one service with OB_Init and releases it with
 *    OB_FreeService; the service owns everything the engine loads. Type sets
 *    (OB_TYPES) carry a URL's categories and control flags in and out.
 *  - Handles are tag-checked at every entry point: a missing handle gives
 *    OBERRNULL, a wrong tag OBERRINVHANDLE, and the handle is never written.
 *  - Results are unsigned codes from one table (OBERROK 0 ... OBNOTFOUND
 *    1022); other outputs go through pointer arguments.
 *  - Calls on one service are serialised by the caller, except that URL
 *    categorisation may run on several threads at once.
 *
 * Plain C, so a C host can include it. Records marked as a file format have
 * their sizes pinned below; those numbers must not change.
 */
#ifndef OBRIX_H
#define OBRIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* The entry points never throw; C++ sees that in their declarations. */
#define OB_NOEXCEPT noexcept
extern "C" {
#else
#define OB_NOEXCEPT
#endif

/* Return codes. */
typedef uint32_t OB_RC;
enum {
  OBERROK = 0,
  OBRESTRICT = 1,
  OBEXEMPT = 2,
  OBNORMAL = 3,
  OBDISABLE = 4,
  OBENABLE = 5,
  OB_ALLOW = 6,
  OB_ALLOWOFF = 7,
  OBDISALLOW = 8,
  OBRESOLVE = 9,
  OBISSET = 10,
  OBNOTSET = 11,
  OBFOUND = 12,
  OBFOUNDTRUNC = 13,
  OBNORESTRICT = 15,
  OBERRIO = 1000,
  OBERRTRUNC = 1001,
  OBERROPEN = 1002,
  OBERRINVHANDLE = 1003,
  OBERRNULL = 1004,
  OBERRINVCATEGORY = 1005,
  OBERRINVCNTL = 1006,
  OBERRNOSTORE = 1007,
  OBERRINVALID = 1008,
  OBERRINVURL = 1009,
  OBERRNOSITE = 1010,
  OBERRDNS = 1013,
  OBERRCATSERVER = 1014,
  OBNOTFOUND = 1022
};

/* Control numbers: control n is bit n-1 of a type set's control word. */
enum {
  OB_CONTROL_EXEMPT = 1,
  OB_CONTROL_RESTRICT = 2,
  OB_CONTROL_IPADDR = 3,
  OB_CONTROL_UCP = 4,
  OB_CONTROL_EXEMPTED = 6,
  OB_CONTROL_SEARCH = 7,
  OB_CONTROL_SITELIST = 9,
  OB_CONTROL_SITE = 10,
  OB_CONTROL_PATH = 11,
  OB_CONTROL_URL = 12,
  OB_CONTROL_QUERY = 14,
  OB_CONTROL_FILEEXT = 16,
  OB_CONTROL_DOMAIN = 17,
  OB_CONTROL_DENYALL = 22
};

/* The engine's service handle; its contents are the engine's own. */
typedef struct OB_SERVICE OB_SERVICE;

/* A type set: the tag "OBTP", control flags and a 64-bit category value of
 * which bits 2-31 and 54-63 are the 40 categories. */
typedef struct OB_TYPES {
  char tag[4];
  uint32_t control;
  uint32_t cat_lo;
  uint32_t cat_hi;
} OB_TYPES;

/* One entry of the control list and of the local site list; a file format
 * (little-endian), 24 bytes. Tables are sorted by key, bytewise. */
typedef struct OB_LISTENTRY {
  uint32_t cat_lo;
  uint32_t cat_hi;
  uint8_t kind;  /* 1 site, 2 URL (file), 3 path */
  uint8_t flags; /* 0x1 exempt; 0x2 kept by every filtered load */
  uint16_t reserved;
  uint8_t key[12]; /* first 12 bytes of the MD4 digest of the key text */
} OB_LISTENTRY;

enum { OB_MAX_SEGMENTS = 20, OB_HOST_SIZE = 256, OB_SEGMENT_SIZE = 128 };

/* URL parts flags. */
enum { OB_URL_PERSONAL = 0x1, OB_URL_IPADDR = 0x2, OB_URL_QUERY = 0x8 };

/* A parsed URL, and the result of looking it up. Zero it before use. */
typedef struct OB_URLPARTS {
  uint8_t kind;             /* kind of the matching list entry */
  uint8_t flags;            /* OB_URL_PERSONAL, OB_URL_IPADDR, OB_URL_QUERY */
  int16_t personal_segment; /* last segment beginning with "~" */
  int16_t segment_count;    /* 0-20 */
  int32_t matched_depth;    /* path segments in the key text that matched */
  uint32_t cat_lo;          /* categories of the matching entry */
  uint32_t cat_hi;
  uint32_t entry_flags; /* 0x1: the matching entry is exempt */
  uint8_t key[12];      /* key of the last key text built */
  char host[OB_HOST_SIZE];
  char segments[OB_MAX_SEGMENTS][OB_SEGMENT_SIZE];
} OB_URLPARTS;

/* Routines a host program may install to provide list storage. */
typedef void* (*OB_ALLOC_ROUTINE)(void* context, const char* tag, size_t size);
typedef void (*OB_RELEASE_ROUTINE)(void* context, const char* tag, void* block);
typedef void* (*OB_MAPOPEN_ROUTINE)(void* context, const char* tag, const char* path);
typedef void* (*OB_MAPOPENSIZE_ROUTINE)(void* context, const char* tag, const char* path,
                                        size_t* size);
typedef void (*OB_MAPCLOSE_ROUTINE)(void* context, const char* tag, void* base);

/* Service and type sets. */
OB_SERVICE* OB_Init(void) OB_NOEXCEPT;
OB_RC OB_FreeService(OB_SERVICE* service) OB_NOEXCEPT;
OB_TYPES* OB_AllocateTypes(void) OB_NOEXCEPT;
void OB_InitTypeArea(void* area) OB_NOEXCEPT;
OB_RC OB_FreeTypes(OB_TYPES* types) OB_NOEXCEPT;
void OB_Version(int* version, int* release) OB_NOEXCEPT;
const char* OBLogRtnCodes(OB_RC code) OB_NOEXCEPT;

/* Set operations; categories are given as the two words of a 64-bit value. */
OB_RC OB_ClearTypes(OB_TYPES* t) OB_NOEXCEPT;
OB_RC OB_SetAllCategory(OB_TYPES* t) OB_NOEXCEPT;
OB_RC OB_SetAllControl(OB_TYPES* t) OB_NOEXCEPT;
OB_RC OB_SetThisCategory(OB_TYPES* t, uint32_t cat_lo, uint32_t cat_hi) OB_NOEXCEPT;
OB_RC OB_ClearThisCategory(OB_TYPES* t, uint32_t cat_lo, uint32_t cat_hi) OB_NOEXCEPT;
OB_RC OB_TestThisCategory(OB_TYPES* t, uint32_t cat_lo, uint32_t cat_hi) OB_NOEXCEPT;
OB_RC OB_SetThisControl(OB_TYPES* t, int control) OB_NOEXCEPT;
OB_RC OB_ClearThisControl(OB_TYPES* t, int control) OB_NOEXCEPT;
OB_RC OB_TestThisControl(OB_TYPES* t, int control) OB_NOEXCEPT;
OB_RC OB_CategoryAndCategory(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT;
OB_RC OB_CategoryOrCategory(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT;
OB_RC OB_TypesOrTypes(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT;
OB_RC OB_ControlAndControl(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT;
OB_RC OB_ControlOrControl(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT;
OB_RC OB_CopyTypes(OB_TYPES* dst, OB_TYPES* src) OB_NOEXCEPT;
uint64_t OB_TypeToBit(OB_TYPES* t) OB_NOEXCEPT;
void OB_BitToType(OB_TYPES* t, uint32_t cat_lo, uint32_t cat_hi) OB_NOEXCEPT;

/* URL parsing: returns OB_CONTROL_SITE, OB_CONTROL_PATH or OB_CONTROL_URL and
 * the normalised host (host holds OB_HOST_SIZE characters). */
OB_RC OB_ParseUrl(const char* url, char* host) OB_NOEXCEPT;

/* Control list. */
OB_RC OB_LoadControlList(OB_SERVICE* service, OB_TYPES* filter, const char* path) OB_NOEXCEPT;
void OB_UnloadControlList(OB_SERVICE* service) OB_NOEXCEPT;
OB_RC OB_ControlListStatus(OB_SERVICE* service) OB_NOEXCEPT;

/* List storage routines. */
OB_RC OB_SharedMemRoutines(OB_SERVICE* service, void* context, OB_ALLOC_ROUTINE alloc,
                           OB_RELEASE_ROUTINE release) OB_NOEXCEPT;
OB_RC OB_MappedFileRoutines(OB_SERVICE* service, void* context, OB_MAPOPEN_ROUTINE open,
                            OB_MAPCLOSE_ROUTINE close) OB_NOEXCEPT;
OB_RC OB_MappedFileRoutinesEx(OB_SERVICE* service, void* context,
                              OB_MAPOPENSIZE_ROUTINE open_with_size,
                              OB_MAPCLOSE_ROUTINE close) OB_NOEXCEPT;
OB_RC OB_LoadMMAPControlList(OB_SERVICE* service, void* unused, const char* path) OB_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(OB_TYPES) == 16, "OB_TYPES is 16 bytes");
static_assert(sizeof(OB_LISTENTRY) == 24, "OB_LISTENTRY is a 24-byte file record");
static_assert(offsetof(OB_LISTENTRY, kind) == 8 && offsetof(OB_LISTENTRY, flags) == 9 &&
                  offsetof(OB_LISTENTRY, key) == 12,
              "OB_LISTENTRY layout is on disk");
#else
_Static_assert(sizeof(OB_TYPES) == 16, "OB_TYPES is 16 bytes");
_Static_assert(sizeof(OB_LISTENTRY) == 24, "OB_LISTENTRY is a 24-byte file record");
#endif

#endif /* OBRIX_H */
