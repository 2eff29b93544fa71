/* The public header compiled as C, and the functions that need no runtime
 * (or answer without one) called through it. */
#include "vey_capi.h"

#include <stdio.h>
#include <string.h>

/* Failed checks are counted instead of ending the run, so one run reports them together. */
static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

static const char *echo(int handler_id, const char *request) {
  (void)handler_id;
  return request;
}

int main(void) {
  char *version = vey_version();
  /* The NULL test comes first so that strcmp never gets a null pointer. The text is compared
     whole, so a new version string has to be entered here too. */
  CHECK(version != NULL && strcmp(version, "0.9.1-beta.20260811") == 0);
  vey_result_free(version);
  vey_result_free(NULL);

  CHECK(vey_set_request_timeout(60.0) == 0);
  CHECK(vey_set_vec_extension_path(NULL) == -1);

  /* These ids lie on both sides of 0 and of 255. No result is checked: the calls pass by
     returning. */
  vey_store_python_handler(0, echo);
  vey_store_python_handler(255, echo);
  vey_store_python_handler(256, echo);
  vey_store_python_handler(-1, echo);
  vey_store_python_handler(0, NULL);
  vey_store_python_handler(255, NULL);

  CHECK(vey_event_subscribe(NULL) > 0);

  CHECK(vey_init(NULL) == NULL);
  CHECK(vey_init("not json") == NULL);
  CHECK(vey_init("[]") == NULL);
  vey_shutdown(NULL);
  CHECK(vey_invoke_stream(NULL, "agent", "input", NULL, NULL) == NULL);
  CHECK(vey_stream_start(NULL, "agent", "input") == NULL);
  {
    /* Unlike the stream calls above, a null runtime gives an error text here, released like any
       other result. */
    char *reply = vey_invoke(NULL, "agent", "input");
    CHECK(reply != NULL && strcmp(reply, "{\"error\": \"internal: no response from worker\"}") == 0);
    vey_result_free(reply);
  }

  vey_cancel_stream();
  CHECK(vey_stream_poll(NULL, 0) == NULL);
  /* With the check before it, this shows that the finished marker differs from NULL. */
  CHECK(vey_stream_poll(NULL, 0) != VEY_STREAM_FINISHED);
  CHECK(vey_stream_take_final(NULL) == NULL);
  vey_stream_cancel(NULL);
  vey_stream_free(NULL);

  if (failures == 0) printf("ok\n");
  return failures == 0 ? 0 : 1;
}
