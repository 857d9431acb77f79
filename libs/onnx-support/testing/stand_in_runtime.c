/* A library that exports the runtime's entry point but reports another version. */
typedef struct {
  const void* (*GetApi)(unsigned version);
  const char* (*GetVersionString)(void);
} ApiBase;

static const void* get_api(unsigned version) {
  (void)version;
  return 0;
}
static const char* version_string(void) { return "1.0.0"; }
static const ApiBase base = {get_api, version_string};

const ApiBase* OrtGetApiBase(void) { return &base; }
