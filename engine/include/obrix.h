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
 *  - Calls that change a service are serialised by the caller; URL
 *    categorisation, the filter decision and the coach check may run on
 *    several threads at once while nothing changes the service.
 *  - The filter decision allocates nothing: the calls that change the
 *    policy store (OB_AddPolicy ... the user and configuration files) merge
 *    each client's policies then, and a message is filled in the caller's
 *    buffer; only a reverse look-up goes through the system's resolver. The
 *    locks it may take: the category server's, for a question to it, the
 *    engine log's while that log is on, and the display names', when a
 *    thread makes its first category text and its first after a rename.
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

/* Policies, groups, users and client address ranges. All records are
 * allocated zeroed with calloc and released with free: the service takes
 * ownership of a policy given to OB_AddPolicy. */
enum {
  OB_NAME_SIZE = 32,      /* user, group and policy names: 31 characters */
  OB_MAX_GROUPS = 200,    /* groups of one user or address range */
  OB_MAX_FILEEXT = 200,   /* forbidden file extensions of one policy */
  OB_FILEEXT_SIZE = 11,   /* an extension: 10 characters, without the dot */
  OB_NUM_CATEGORIES = 40, /* rows of the category table */
  OB_MESSAGE_SIZE = 1024  /* a stored message: 1023 characters */
};

/* Actions: 0 none (allow), 1 deny, 2 coach, 4 delay. */
enum { OB_ACTION_ALLOW = 0, OB_ACTION_DENY = 1, OB_ACTION_COACH = 2, OB_ACTION_DELAY = 4 };

/* An action for every hour of the week, indexed day * 24 + hour (day 0 is
 * Sunday), in local time. */
typedef struct OB_HOURS {
  int32_t action[7 * 24];
} OB_HOURS;

typedef struct OB_SCHEDULE {
  OB_HOURS hours;
  int32_t delay;
} OB_SCHEDULE;

typedef struct OB_POLICY {
  struct OB_POLICY* next;
  char name[OB_NAME_SIZE];
  OB_TYPES* types; /* restricted categories and whole-policy controls; owned */
  char file_ext[OB_MAX_FILEEXT][OB_FILEEXT_SIZE];
  int32_t file_ext_count;
  OB_SCHEDULE schedule[OB_NUM_CATEGORIES]; /* in category-table order */
  OB_HOURS personal_hours;                 /* uncategorised personal pages */
  OB_HOURS file_hours;                     /* forbidden file types */
} OB_POLICY;

typedef struct OB_GROUP {
  struct OB_GROUP* next;
  char name[OB_NAME_SIZE];
  char policy[OB_NAME_SIZE];
} OB_GROUP;

typedef struct OB_USER {
  struct OB_USER* next;
  char* name;                  /* owned, any length; matched on 31 characters */
  char* groups[OB_MAX_GROUPS]; /* owned */
  int32_t group_count;
} OB_USER;

/* A stored range's record has room for its group_count names only: read
 * groups[i] below group_count, and never copy a record whole. */
typedef struct OB_IPRANGE {
  struct OB_IPRANGE* next;
  uint32_t first; /* most significant byte = first dotted component */
  uint32_t last;
  int32_t group_count;
  char groups[OB_MAX_GROUPS][OB_NAME_SIZE];
} OB_IPRANGE;

/* The block and coach message of one category. */
typedef struct OB_MESSAGE {
  int32_t block_type; /* 0 text, 1 URL */
  char block[OB_MESSAGE_SIZE];
  int32_t coach_type;
  char coach[OB_MESSAGE_SIZE];
} OB_MESSAGE;

/* Routines a host program may install to provide list storage. */
typedef void* (*OB_ALLOC_ROUTINE)(void* context, const char* tag, size_t size);
typedef void (*OB_RELEASE_ROUTINE)(void* context, const char* tag, void* block);
typedef void* (*OB_MAPOPEN_ROUTINE)(void* context, const char* tag, const char* path);
typedef void* (*OB_MAPOPENSIZE_ROUTINE)(void* context, const char* tag, const char* path,
                                        size_t* size);
typedef void (*OB_MAPCLOSE_ROUTINE)(void* context, const char* tag, void* base);
/* Told 1 when the calling thread starts waiting on the network inside the
 * engine (a category-server exchange, a reverse look-up) and 0 when it ends. */
typedef void (*OB_WAIT_ROUTINE)(int waiting);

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
/* The loaded control list: its URL entries (all but the ID line and the date
 * entry), its serial and its date (seconds since the epoch; 0 without a date
 * entry). OBERRINVALID, all three 0, when no list is loaded. */
OB_RC OB_ControlListInfo(OB_SERVICE* service, uint32_t* entries, uint32_t* serial,
                         uint32_t* date) OB_NOEXCEPT;

/* Categorisation: `url` is a writable buffer of at least 256 characters (a
 * reverse look-up may replace its text); `hit` (or null) receives the form of
 * the URL that matched, at most `hit_length` characters. */
OB_RC OB_CategorizeUrl(OB_SERVICE* service, char* url, OB_TYPES* types, char* hit, int hit_length,
                       OB_URLPARTS* parts) OB_NOEXCEPT;
void OB_EnableDNS(OB_SERVICE* service, int on) OB_NOEXCEPT;
/* Reverse look-ups that found no name since the process started, by every
 * service together: a failed look-up leaves the URL as it was and is told by
 * no return code, so a host that counts failures reads them here. */
uint64_t OB_ReverseLookupFailures(void) OB_NOEXCEPT;
/* Adds every category whose two-letter code occurs in `list` (case-sensitive). */
OB_RC OB_SetCategories(OB_TYPES* types, const char* list) OB_NOEXCEPT;
/* The two-letter code of the category at `bit` (0-63) of a 64-bit category
 * value (OB_TypeToBit's), in `code` (size bytes; 3 hold it): OBERROK, or
 * OBERRINVCATEGORY and "" for a bit that is no category; OBERRNULL without
 * `code`, OBERRTRUNC with size below 3 (nothing written). */
OB_RC OB_CategoryCode(int bit, char* code, size_t size) OB_NOEXCEPT;

/* Remote category server. */
OB_RC OB_CategoryServer(OB_SERVICE* service, const char* host, uint16_t port, int flag) OB_NOEXCEPT;

/* Local site list. `url` is a writable buffer of at least 256 characters. */
OB_RC OB_ProcessSiteFile(OB_SERVICE* service, const char* path) OB_NOEXCEPT;
OB_RC OB_UpdateSiteList(OB_SERVICE* service, char* url, OB_TYPES* types) OB_NOEXCEPT;

/* The control list's age in whole days, and its date (seconds since the epoch). */
OB_RC OB_ControlListAge(OB_SERVICE* service, int32_t* days) OB_NOEXCEPT;
OB_RC OB_ControlListAgeEx(OB_SERVICE* service, uint32_t* date) OB_NOEXCEPT;

/* Policy store: users and address ranges name groups, a group names a
 * policy. Group-name outputs are OB_NAME_SIZE-byte slots, room for
 * OB_MAX_GROUPS. Addresses are dotted text. */
OB_RC OB_AddPolicy(OB_SERVICE* service, OB_POLICY* policy) OB_NOEXCEPT;
OB_RC OB_AddIP_Range(OB_SERVICE* service, const char* first, const char* last,
                     const char* groups) OB_NOEXCEPT;
OB_RC OB_AddUser(OB_SERVICE* service, const char* user, const char* groups) OB_NOEXCEPT;
OB_RC OB_CreateGroup(OB_SERVICE* service, const char* group, const char* policy) OB_NOEXCEPT;
OB_RC OB_DeleteGroup(OB_SERVICE* service, const char* group) OB_NOEXCEPT;
OB_RC OB_DeleteGroupList(OB_SERVICE* service) OB_NOEXCEPT;
OB_RC OB_GetUsersGroups(OB_SERVICE* service, const char* user, char (*groups)[OB_NAME_SIZE],
                        int32_t* count) OB_NOEXCEPT;
OB_RC OB_GetIPRangeGroups(OB_SERVICE* service, const char* address, char (*groups)[OB_NAME_SIZE],
                          int32_t* count) OB_NOEXCEPT;
OB_RC OB_NbrofUserGroups(OB_SERVICE* service, const char* user, int32_t* count) OB_NOEXCEPT;
OB_RC OB_GetPolicyname(OB_SERVICE* service, const char* group, char* policy) OB_NOEXCEPT;
OB_RC OB_RetrievePolicy(OB_SERVICE* service, const char* name, OB_POLICY* out) OB_NOEXCEPT;
OB_RC OB_CopyPolicy(OB_POLICY* destination, const OB_POLICY* source) OB_NOEXCEPT;
/* Reads the user file: 0, or -1 with a text in `status` (status_size bytes). */
int OB_ProcessUserFile(OB_SERVICE* service, const char* path, char* status,
                       size_t status_size) OB_NOEXCEPT;

/* Messages and category texts. The message is built in `message`, its
 * "%URL" and "%REASON" filled in place and the whole cut to message_size - 1
 * characters. */
int OB_GetDisplayMessage(OB_SERVICE* service, OB_TYPES* reason, int32_t action,
                         int32_t* message_type, char* message, int32_t message_size,
                         const char* url, OB_TYPES* restriction) OB_NOEXCEPT;
OB_RC OB_GetCatString(OB_TYPES* types, char* buffer, int32_t size) OB_NOEXCEPT;

/* Search-engine and domain rules. Modes: OB_ALLOW, OB_ALLOWOFF, OBDISALLOW;
 * domain kinds: OBRESTRICT, OBEXEMPT. */
OB_RC OB_Env_SearchSite(OB_SERVICE* service, const char* site, const char* param,
                        int mode) OB_NOEXCEPT;
OB_RC OB_Env_ExemptedDomain(OB_SERVICE* service, const char* domain, int kind) OB_NOEXCEPT;
OB_RC OB_Env_RestrictedSearchWord(OB_SERVICE* service, const char* word, OB_TYPES* types,
                                  int mode) OB_NOEXCEPT;
OB_RC OB_Env_RestrictedSearchPhrase(OB_SERVICE* service, const char* phrase, OB_TYPES* types,
                                    int mode) OB_NOEXCEPT;
/* Reads the search file: 1, or 0 with a text in `status` (status_size bytes). */
int OB_ProcessSearchFile(OB_SERVICE* service, const char* path, char* status,
                         size_t status_size) OB_NOEXCEPT;

/* Engine configuration: reads the engine configuration file into a new
 * service and loads the files it names. 0 ready, -1 not; progress and
 * failures are written into `status` (status_size bytes; 1024 is enough). */
int32_t OB_ProcessConfigFile(OB_SERVICE* service, const char* path, char* status,
                             size_t status_size) OB_NOEXCEPT;
/* The file whose step made the last OB_ProcessConfigFile fail (the
 * configuration itself, the control list, the site, search or user file),
 * at most path_size - 1 characters; "" when none failed. */
OB_RC OB_FailedFile(OB_SERVICE* service, char* path, size_t path_size) OB_NOEXCEPT;
void OB_SetPrimaryEmail(OB_SERVICE* service, const char* text) OB_NOEXCEPT;
void OB_SetSecondaryEmail(OB_SERVICE* service, const char* text) OB_NOEXCEPT;
void OB_SetFromEmail(OB_SERVICE* service, const char* text) OB_NOEXCEPT;
void OB_SetMailServer(OB_SERVICE* service, const char* text) OB_NOEXCEPT;
/* Status mail: mails `text` to `to` (and `cc`, when not null) from `from`
 * through the SMTP server `server` (a name or a dotted address). 1 sent, or
 * nothing to do (no recipient, sender or server); 0 sending failed, or
 * refused before any connection: a recipient, sender or subject holding a
 * carriage return or line feed, which would become a header line or an SMTP
 * command. The body's line ends go out as CRLF whatever they were. */
int OB_SendMail(const char* to, const char* cc, const char* from, const char* server,
                const char* text) OB_NOEXCEPT;
/* Mode 1: the control list is read into memory; any other: mapped from disk. */
void OB_SetCLAccess(OB_SERVICE* service, int mode) OB_NOEXCEPT;
void OB_SetCLAccessFlag(OB_SERVICE* service, int flag) OB_NOEXCEPT;

/* The filter decision for one request. `user` may be null; `client` is the
 * client's dotted address; `url` is a writable buffer of at least 256
 * characters. The action is OB_ACTION_*; `message` receives the block or
 * coach message (message_size >= 1024), `log` the category text. */
OB_RC OB_Filter_URL(OB_SERVICE* service, const char* user, const char* client, char* url,
                    int32_t* action, int32_t* delay, int32_t* message_type, char* message,
                    int32_t message_size, char* log, int32_t log_size) OB_NOEXCEPT;
/* Verdict flags, OB_Filter_URL_Categorized's `flags`. */
enum {
  /* A deny that tells of all traffic denied: its block message holds "All
   * HTTP Traffic" -- the verdict for a client no policy applies to, or one
   * whose configured block message says so. Told with or without a message
   * buffer; without one, as a buffer of OB_MESSAGE_SIZE + 1 bytes would hold
   * the message. */
  OB_VERDICT_DENY_ALL = 0x1
};
/* OB_Filter_URL, and the URL's categories from the decision's own
 * categorisation, so that a host needing both categorises once: `types`
 * receives the set, `categorized` the return code and `hit` (hit_length
 * characters) the hit text that OB_CategorizeUrl would give for the URL --
 * after a reverse look-up, for the name that replaced it. When the decision
 * needed no categorisation (no policy applies to the client, or it failed
 * first), the URL is categorised for these outputs alone. Each of the three
 * may be null (all three: no categorisation beyond the decision's); `hit` is
 * written only on a hit. `flags` (or null) receives the OB_VERDICT_* flags
 * of the verdict, 0 when it failed. `message` may be null with message_size
 * 0: the message is then not built, and `flags` still tells a deny-all. */
OB_RC OB_Filter_URL_Categorized(OB_SERVICE* service, const char* user, const char* client,
                                char* url, int32_t* action, int32_t* delay, int32_t* message_type,
                                char* message, int32_t message_size, char* log, int32_t log_size,
                                OB_TYPES* types, char* hit, int hit_length, OB_RC* categorized,
                                uint32_t* flags) OB_NOEXCEPT;
/* OB_Filter_URL_Categorized for a client known by its IPv4 address as a
 * number, `client_address` in network byte order (as a socket address or a
 * request record holds it): a host that has the number need not write it out
 * as dotted text for the engine to read it back. */
OB_RC OB_Filter_URL_Address(OB_SERVICE* service, const char* user, uint32_t client_address,
                            char* url, int32_t* action, int32_t* delay, int32_t* message_type,
                            char* message, int32_t message_size, char* log, int32_t log_size,
                            OB_TYPES* types, char* hit, int hit_length, OB_RC* categorized,
                            uint32_t* flags) OB_NOEXCEPT;
OB_RC OB_Policy_UrlCheck(OB_SERVICE* service, OB_POLICY* policy, char* url, int32_t* action,
                         OB_TYPES* restriction, OB_TYPES* url_set, OB_TYPES* reason) OB_NOEXCEPT;
int OB_UpdatePolicy(OB_POLICY* merged, const OB_POLICY* added) OB_NOEXCEPT;
int OB_CheckCategoryHours(OB_POLICY* policy, OB_TYPES* restriction, int32_t* action,
                          OB_TYPES* reason) OB_NOEXCEPT;
int OB_CheckControlHours(const OB_HOURS* hours, int32_t* action) OB_NOEXCEPT;
int OB_GetDelayTime(OB_POLICY* policy, OB_TYPES* types, int32_t* delay) OB_NOEXCEPT;
int OB_GetFirstDayOfWeek(int week_day, int month, int year) OB_NOEXCEPT;

/* The coach check: *result becomes OB_ACTION_COACH when a coach verdict
 * applies to this page reached from another host, else OB_ACTION_ALLOW. */
OB_RC OB_Coach(const char* url, const char* referrer, int32_t* result) OB_NOEXCEPT;

/* List storage routines. */
/* Installs the process-wide wait routine (null: none). A host that runs
 * requests on a fixed pool of threads uses it to keep enough threads working
 * while some wait on the network. */
void OB_SetWaitRoutine(OB_WAIT_ROUTINE routine) OB_NOEXCEPT;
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
