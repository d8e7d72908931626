// Hotlink protection: files of protected suffixes are served only to pages
// of the listed hosts.
#pragma once
#include "common/url_helpers.h"
#include "filter/request_context.h"
#include "filter/refusal.h"

// 1 when `suffix` (with its dot) equals an entry of anti_steal_suffix_name,
// ignoring ASCII case; an empty suffix is never protected.
int is_steal_suffix(const char* suffix);

// 1 when `referer` does not come from a listed host: it is empty, not an
// "http://" URL (the splitter logs its error line), or its host, cut at the
// first ':', equals no entry of anti_steal_referer_host ignoring ASCII case.
// Hosts match whole: a subdomain of a listed host is foreign.
int referer_is_foreign(const char* referer);

// referer_is_foreign where it writes no log line, else -1: the answer for an
// empty Referer or an http or https one, which a pass may find early.
int referer_is_foreign_quietly(const char* referer);

// The suffix of the path the server serves (served_path_of), with its dot:
// the result of file_suffix_of, whatever escapes or dot segments the URL was
// sent with.
void served_suffix_of(const char* served, char suffix[FILE_SUFFIX_SIZE]);

// The pass's step, with the served path's suffix, whether it is protected
// (`protected_suffix`, from is_steal_suffix) and maybe whether the Referer
// (context->referer) is foreign (`foreign`, from referer_is_foreign_quietly;
// -1 when not known). Stores the suffix in context->file_suffix. Returns 1
// for a hotlink, with `refusal` filled: rewritten to anti_steal_dummy_path
// (the rewrite before the log line), or ended when there is none; else 0.
// `base_url` (no query) is what the log lines show.
int refuse_hotlink(const char* base_url, const char* suffix, int protected_suffix, int foreign,
                   RequestContext* context, Refusal* refusal);
