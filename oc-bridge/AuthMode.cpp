// Auth mode: signs in to a gateway through libopenconnect and hands back the
// session cookie, asking the host about certificates and sign-in forms.
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <openconnect.h>

#include "oc-bridge/Modes.hpp"

namespace tovik {

namespace {

constexpr const char* kSAMLMessage = "this server signs in with SAML/SSO";

// Decides which options the host gets to see. The challenge and the handling of its answer both
// use this test, so an answer can only set options that were shown.
bool isVisible(const struct oc_form_opt* opt) {
  return !(opt->flags & OC_FORM_OPT_IGNORE) &&
         (opt->type == OC_FORM_OPT_TEXT || opt->type == OC_FORM_OPT_PASSWORD || opt->type == OC_FORM_OPT_SELECT);
}

// Callers pass only options that isVisible let through, which is why the default can stand for the
// one type left.
const char* fieldType(int type) {
  switch (type) {
    case OC_FORM_OPT_TEXT:
      return "text";
    case OC_FORM_OPT_PASSWORD:
      return "password";
    default:
      return "select";
  }
}

bool nonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

// Runs in place of the library's own lookup so that progress can be reported: success moves the
// session to the tls stage, failure is passed on with the node and getaddrinfo's code. The code is
// returned unchanged, so the library reacts as it would to the plain call.
int resolve(void* context, const char* node, const char* service, const struct addrinfo* hints,
            struct addrinfo** result) {
  auto* session = static_cast<tovik_session*>(context);
  int rc = getaddrinfo(node, service, hints, result);
  if (rc != 0) {
    tovik_session_resolve_failed(session, node, rc);
  } else {
    tovik_session_stage(session, "tls");
  }
  return rc;
}

// The library calls this when a sign-in needs a browser page. None is opened here: the stage moves
// to auth before the failure is set, and -1 tells the library that the page was not handled.
int open_webview(struct openconnect_info*, const char*, void* context) {
  auto* session = static_cast<tovik_session*>(context);
  tovik_session_stage(session, "auth");
  tovik_session_fail(session, "auth", "saml_unsupported", kSAMLMessage);
  return -1;
}

// Builds the question that validate_peer_cert puts to the host, with the peer's chain as base64
// DER in the library's order. Returns null when there is no chain or an addition fails; otherwise
// the caller owns the object.
cJSON* certificateChallenge(tovik_session* session, const char* pin, const char* reason, const std::string& id) {
  struct oc_cert* chain = nullptr;
  int count = openconnect_get_peer_cert_chain(session->vpn, &chain);
  if (count <= 0 || chain == nullptr) return nullptr;
  cJSON* challenge = tovik_event("challenge");
  cJSON* certificates = challenge != nullptr ? cJSON_AddArrayToObject(challenge, "chain") : nullptr;
  bool ok = certificates != nullptr;
  for (int i = 0; ok && i < count; ++i) {
    char* der = tovik_base64(chain[i].der_data, static_cast<size_t>(chain[i].der_len));
    cJSON* item = der != nullptr ? cJSON_CreateString(der) : nullptr;
    // cJSON_CreateString has made its own copy, so the base64 text can go at once; free also
    // accepts the null of a failed encoding.
    free(der);
    ok = item != nullptr && cJSON_AddItemToArray(certificates, item);
    // An item that did not get into the array still belongs to this function. Once added, it is
    // freed together with the challenge.
    if (!ok) cJSON_Delete(item);
  }
  // Freed before ok is looked at, so the failure path releases the chain too.
  openconnect_free_peer_cert_chain(session->vpn, chain);
  ok = ok && tovik_add_string(challenge, "id", id.c_str()) && tovik_add_string(challenge, "kind", "server_cert") &&
       tovik_add_string(challenge, "host", openconnect_get_dnsname(session->vpn)) &&
       cJSON_AddNumberToObject(challenge, "port", openconnect_get_port(session->vpn)) != nullptr &&
       tovik_add_string(challenge, "reason", reason) && tovik_add_string(challenge, "fingerprint", pin);
  if (!ok) {
    cJSON_Delete(challenge);
    return nullptr;
  }
  return challenge;
}

// Returns 0 to let the connection go on and 1 to refuse it. A pin already accepted in this session
// passes without a question, so a reconnect that meets the same certificate does not ask twice;
// any other pin waits for the host's answer.
int validate_peer_cert(void* context, const char* reason) {
  auto* session = static_cast<tovik_session*>(context);
  const char* hash = openconnect_get_peer_cert_hash(session->vpn);
  tovik_session_stage(session, "tls");
  // Read at the end of tovik_run_auth: a failure outside the auth stage then counts as tls_failed
  // instead of connect_failed.
  session->tlsSeen = true;
  if (!tovik_valid_pin(hash)) {
    tovik_session_fail(session, "tls", "tls_failed", "the server certificate has no usable fingerprint");
    return 1;
  }
  // A copy, because hash points at the library's own text and the pin is still needed after the
  // question has been answered.
  std::string pin = hash;
  for (int i = 0; i < session->acceptedPinCount; ++i) {
    if (session->acceptedPins[i] == pin) return 0;
  }
  std::string id = tovik_next_challenge_id(session);
  cJSON* challenge = certificateChallenge(session, pin.c_str(), reason, id);
  if (challenge == nullptr) {
    tovik_session_fail(session, "tls", "tls_failed", "cannot read the server certificate chain");
    return 1;
  }
  cJSON* answer = tovik_session_ask(session, challenge, id.c_str());
  if (answer == nullptr) return 1;
  bool accepted = strcmp(tovik_answer_action(answer), "accept") == 0;
  cJSON_Delete(answer);
  if (!accepted) {
    tovik_session_fail(session, "tls", "cert_rejected", "the server certificate was not accepted");
    return 1;
  }
  // A ninth pin is accepted but not kept: it is asked again when it comes back.
  if (session->acceptedPinCount < kMaxAcceptedPins) session->acceptedPins[session->acceptedPinCount++] = pin;
  return 0;
}

// Describes one option for the host. An empty label or value is left out, and the value of a
// password field is not sent even when the form already holds one. Returns null on failure, with
// the partial object freed.
cJSON* fieldObject(const struct oc_form_opt* opt) {
  cJSON* field = cJSON_CreateObject();
  if (field == nullptr) return nullptr;
  const char* value = opt->_value;
  bool ok = tovik_add_string(field, "id", opt->name) && tovik_add_string(field, "type", fieldType(opt->type)) &&
            (!nonEmpty(opt->label) || tovik_add_string(field, "label", opt->label)) &&
            (opt->type == OC_FORM_OPT_PASSWORD || !nonEmpty(value) || tovik_add_string(field, "value", value)) &&
            (!(opt->flags & OC_FORM_OPT_NUMERIC) || cJSON_AddTrueToObject(field, "numeric") != nullptr);
  if (ok && opt->type == OC_FORM_OPT_SELECT) {
    // For this type the library allocates the larger select structure, whose first member is the
    // plain option, so the pointer can be cast back.
    auto* select = reinterpret_cast<const struct oc_form_opt_select*>(opt);
    cJSON* options = cJSON_AddArrayToObject(field, "options");
    ok = options != nullptr;
    for (int i = 0; ok && i < select->nr_choices; ++i) {
      const struct oc_choice* choice = select->choices[i];
      cJSON* item = cJSON_CreateObject();
      // The value is the choice's name, since applyValue compares answers with names alone. The
      // label is for display and falls back to the name when it is empty.
      ok = item != nullptr && tovik_add_string(item, "value", choice->name) &&
           tovik_add_string(item, "label", nonEmpty(choice->label) ? choice->label : choice->name) &&
           cJSON_AddItemToArray(options, item);
      if (!ok) cJSON_Delete(item);
    }
  }
  if (!ok) {
    cJSON_Delete(field);
    return nullptr;
  }
  return field;
}

// Builds the form question from the visible options and the texts around them. An empty banner,
// message or error is left out, auth_id is sent even when empty, and rejected appears only when it
// is true.
cJSON* formChallenge(const struct oc_auth_form* form, const std::string& id, bool rejected) {
  cJSON* challenge = tovik_event("challenge");
  cJSON* fields = challenge != nullptr ? cJSON_AddArrayToObject(challenge, "fields") : nullptr;
  bool ok = fields != nullptr;
  for (const struct oc_form_opt* opt = form->opts; ok && opt != nullptr; opt = opt->next) {
    if (!isVisible(opt)) continue;
    cJSON* field = fieldObject(opt);
    ok = field != nullptr && cJSON_AddItemToArray(fields, field);
    if (!ok) cJSON_Delete(field);
  }
  // FortiGate's retry form says only this; the rejection already says it better.
  bool showMessage =
      nonEmpty(form->message) && !(rejected && strcmp(form->message, "Invalid credentials; try again.") == 0);
  // Each optional member reads as "not wanted, or added", so leaving one out is no failure, and
  // the chain stops at the first addition that fails.
  ok = ok && tovik_add_string(challenge, "id", id.c_str()) && tovik_add_string(challenge, "kind", "form") &&
       (form->auth_id == nullptr || tovik_add_string(challenge, "auth_id", form->auth_id)) &&
       (!nonEmpty(form->banner) || tovik_add_string(challenge, "banner", form->banner)) &&
       (!showMessage || tovik_add_string(challenge, "message", form->message)) &&
       (!nonEmpty(form->error) || tovik_add_string(challenge, "error", form->error)) &&
       (!rejected || cJSON_AddTrueToObject(challenge, "rejected") != nullptr);
  if (!ok) {
    cJSON_Delete(challenge);
    return nullptr;
  }
  return challenge;
}

bool hasOtherVisibleOption(const struct oc_auth_form* form, const struct oc_form_opt* group) {
  for (const struct oc_form_opt* opt = form->opts; opt != nullptr; opt = opt->next) {
    // The group is recognised by its address: chooseGroup passes the option embedded in the
    // select, which is the same node as in the form's list.
    if (opt != group && isVisible(opt)) return true;
  }
  return false;
}

// Chooses the group without asking when the start line names it or only one is offered.
bool chooseGroup(tovik_session* session, struct oc_auth_form* form) {
  struct oc_form_opt_select* group = form->authgroup_opt;
  if (group == nullptr || group->nr_choices < 1) return false;
  const struct oc_choice* chosen = nullptr;
  if (session->authgroup != nullptr) {
    for (int i = 0; chosen == nullptr && i < group->nr_choices; ++i) {
      const struct oc_choice* choice = group->choices[i];
      // The start line may name the group by its name or by its label. The first match in the
      // server's order wins.
      if ((choice->name != nullptr && strcmp(choice->name, session->authgroup) == 0) ||
          (choice->label != nullptr && strcmp(choice->label, session->authgroup) == 0))
        chosen = choice;
    }
    // A preferred group that is not offered is only a warning. A sole choice is still taken below;
    // with several, the form goes to the host.
    if (chosen == nullptr) {
      tovik_write_log(session->channel, "warning", "preferred_group_missing",
                      "the preferred gateway or group is not offered");
    }
  }
  if (chosen == nullptr && group->nr_choices == 1) chosen = group->choices[0];
  if (chosen == nullptr) return false;
  // Set even when the form must still be shown, so that the host receives the choice as the
  // field's current value.
  openconnect_set_option_value(&group->form, chosen->name);
  // True means the form can go back as it stands. If it also has a visible password field, this is
  // false and the host is asked.
  return !hasOtherVisibleOption(form, &group->form);
}

// An answer value for one option: true when applied or absent, false when it does not fit.
bool applyValue(const cJSON* values, struct oc_form_opt* opt) {
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(values, opt->name);
  // A value that is not a string counts as absent too: a number sent for a text field leaves that
  // field as it was and is not an error.
  if (!cJSON_IsString(value)) return true;
  const char* text = value->valuestring;
  // Counted in bytes without the NUL: 4096 fits, 4097 does not.
  if (strlen(text) > 4096) return false;
  if (opt->type == OC_FORM_OPT_SELECT) {
    auto* select = reinterpret_cast<struct oc_form_opt_select*>(opt);
    bool offered = false;
    for (int i = 0; !offered && i < select->nr_choices; ++i) {
      offered = select->choices[i]->name != nullptr && strcmp(select->choices[i]->name, text) == 0;
    }
    if (!offered) return false;
  }
  return openconnect_set_option_value(opt, text) == 0;
}

// The library calls this for a form it needs filled in. Single sign-on is turned away, a rejected
// earlier answer is recognised, the start line's username and group are applied, and the host is
// asked if that does not settle the form. OK lets the library submit the form, CANCELLED and ERR
// stop the sign-in.
int process_auth_form(void* context, struct oc_auth_form* form) {
  auto* session = static_cast<tovik_session*>(context);
  tovik_session_stage(session, "auth");
  // Runs over hidden options as well, and before any question, so that nobody types a password
  // into a form that cannot be completed here.
  for (const struct oc_form_opt* opt = form->opts; opt != nullptr; opt = opt->next) {
    if (opt->type == OC_FORM_OPT_SSO_TOKEN || opt->type == OC_FORM_OPT_SSO_USER) {
      tovik_session_fail(session, "auth", "saml_unsupported", kSAMLMessage);
      return OC_FORM_RESULT_CANCELLED;
    }
  }

  // The form's own error comes first. Without one, an error noted since the last answer counts,
  // but only once an answer has been given, so trouble before the first form does not mark that
  // form as rejected.
  std::string rejection = nonEmpty(form->error) ? form->error : "";
  if (rejection.empty() && session->answersGiven > 0 && session->errorSinceAnswer)
    rejection = *session->errorSinceAnswer;
  bool rejected = !rejection.empty();
  if (!rejected) {
    // Only rejections in a row count: a form that comes without one, such as a second step after
    // the password, starts the count again.
    session->rejections = 0;
  } else if (session->rejections >= 2) {
    // Two rejected forms are put to the host again and the third ends the sign-in: the count is 0,
    // then 1, then 2 on entry, and 2 lands here.
    tovik_session_fail(session, "auth", "auth_failed", rejection.c_str());
    return OC_FORM_RESULT_CANCELLED;
  } else {
    ++session->rejections;
  }

  // Fills only empty text fields whose name begins with "user", so a name the form already holds
  // stays. If the form is shown, the host gets this as the field's value.
  if (session->username != nullptr) {
    for (struct oc_form_opt* opt = form->opts; opt != nullptr; opt = opt->next) {
      if (opt->type == OC_FORM_OPT_TEXT && opt->name != nullptr && strncmp(opt->name, "user", 4) == 0 &&
          !nonEmpty(opt->_value))
        openconnect_set_option_value(opt, session->username);
    }
  }
  // A rejected form skips the automatic choice and goes to the host, which otherwise would not
  // learn of the rejection and could not change the answer.
  if (!rejected && chooseGroup(session, form)) return OC_FORM_RESULT_OK;

  std::string id = tovik_next_challenge_id(session);
  cJSON* challenge = formChallenge(form, id, rejected);
  if (challenge == nullptr) {
    tovik_session_fail(session, "auth", "internal", "cannot describe the sign-in form");
    return OC_FORM_RESULT_ERR;
  }
  cJSON* answer = tovik_session_ask(session, challenge, id.c_str());
  if (answer == nullptr) return OC_FORM_RESULT_CANCELLED;
  // Both lines come before the action is examined, so an error found when the next form arrives
  // belongs to this answer and not to an earlier one.
  ++session->answersGiven;
  session->errorSinceAnswer.reset();
  if (strcmp(tovik_answer_action(answer), "submit") != 0) {
    cJSON_Delete(answer);
    tovik_session_fail(session, "auth", "auth_cancelled", "sign-in was cancelled");
    return OC_FORM_RESULT_CANCELLED;
  }
  // Without a values member this is null; the lookups in applyValue then find nothing and the
  // options keep what they hold.
  const cJSON* values = cJSON_GetObjectItemCaseSensitive(answer, "values");
  int result = OC_FORM_RESULT_OK;
  for (struct oc_form_opt* opt = form->opts; opt != nullptr; opt = opt->next) {
    // An answer that names a hidden option is ignored, which leaves the server's own value in
    // place.
    if (!isVisible(opt)) continue;
    if (!applyValue(values, opt)) {
      tovik_session_fail(session, "auth", "invalid_input", "the answer does not fit the form");
      result = OC_FORM_RESULT_ERR;
      break;
    }
  }
  cJSON_Delete(answer);  // the values were copied into the form
  return result;
}

// The address the sign-in reached, so that connect mode reaches the same one.
std::string pinnedAddress(const char* hostname) {
  // Null turns into empty text, which fails the tovik_valid_ip test in write_result, so the result
  // goes out without a resolve member.
  std::string name = hostname != nullptr ? hostname : "";
  if (name.size() < 3) return name;
  // An IPv6 address may come in its URL form. The brackets have to go because inet_pton reads
  // 2001:db8::1 but not [2001:db8::1].
  if (name.front() == '[' && name.back() == ']') {
    std::string inside = name.substr(1, name.size() - 2);
    return inside.size() <= 63 ? inside : "";
  }
  return name.size() <= 63 ? name : "";
}

// Sends the final result event. The four values are checked before anything is built, so the host
// gets a complete result or none; -1 sends tovik_run_auth to its failure path.
int write_result(tovik_session* session) {
  const char* cookie = openconnect_get_cookie(session->vpn);
  const char* url = openconnect_get_connect_url(session->vpn);
  const char* host = openconnect_get_dnsname(session->vpn);
  const char* fingerprint = openconnect_get_peer_cert_hash(session->vpn);
  if (!tovik_valid_cookie(cookie) || !tovik_valid_https_url(url) || !tovik_valid_text(host, 253, false) ||
      !tovik_valid_pin(fingerprint)) {
    tovik_session_fail(session, "auth", "protocol_error", "the server's answer is incomplete");
    return -1;
  }
  // After a connection the library gives the numeric address here, while openconnect_get_dnsname
  // keeps the name that was asked for. If this is still a name, the IP test below fails and
  // resolve is left out.
  std::string address = pinnedAddress(openconnect_get_hostname(session->vpn));
  cJSON* result = tovik_event("result");
  bool ok = result != nullptr && tovik_add_string(result, "protocol", session->protocol) &&
            tovik_add_string(result, "cookie", cookie) && tovik_add_string(result, "connect_url", url) &&
            tovik_add_string(result, "host", host) && tovik_add_string(result, "fingerprint", fingerprint);
  if (ok && tovik_valid_ip(address.c_str())) {
    cJSON* pin = cJSON_AddObjectToObject(result, "resolve");
    ok = pin != nullptr && tovik_add_string(pin, "host", host) && tovik_add_string(pin, "ip", address.c_str());
  }
  if (!ok) {
    cJSON_Delete(result);
    return -1;
  }
  // tovik_write frees the result whether or not the write succeeds, so nothing is deleted after
  // it.
  return tovik_write(session->channel, result);
}

}  // namespace

// Runs one sign-in from the start message. Returns 0 once a result is written, 65 for input that
// is refused, 69 when the sign-in fails, 70 when the setup fails and 71 when no session can be
// allocated.
int tovik_run_auth(tovik_io* io, cJSON* start) {
  tovik_session* session = tovik_new_session();
  if (session == nullptr) {
    tovik_write_error(io, nullptr, "internal", "out of memory");
    return 71;
  }
  const char *protocol, *server, *username, *usergroup, *authgroup, *os, *level;
  // tovik_string_member accepts a missing member and yields null. Protocol and server are required
  // because their second test refuses null; username, usergroup, authgroup and reported_os let
  // null through as "not given".
  if (!tovik_string_member(start, "protocol", &protocol) || !tovik_known_protocol(protocol))
    return tovik_refuse(io, "unknown protocol");
  if (!tovik_string_member(start, "server", &server) || !tovik_valid_text(server, 2048, false))
    return tovik_refuse(io, "invalid server");
  if (!tovik_string_member(start, "username", &username) ||
      (username != nullptr && !tovik_valid_text(username, 256, true)))
    return tovik_refuse(io, "invalid username");
  if (!tovik_string_member(start, "usergroup", &usergroup) ||
      (usergroup != nullptr && !tovik_valid_text(usergroup, 256, false)))
    return tovik_refuse(io, "invalid usergroup");
  if (!tovik_string_member(start, "authgroup", &authgroup) ||
      (authgroup != nullptr && !tovik_valid_text(authgroup, 256, true)))
    return tovik_refuse(io, "invalid authgroup");
  if (!tovik_string_member(start, "reported_os", &os) || (os != nullptr && !tovik_known_os(os)))
    return tovik_refuse(io, "invalid reported_os");
  int logLevel = -1;
  if (!tovik_string_member(start, "log_level", &level) || (logLevel = tovik_log_level(level)) < 0)
    return tovik_refuse(io, "invalid log_level");

  tovik_session_init(session, io, logLevel);
  session->protocolForMessages = protocol;
  // These point into the start message and are not copies, so start must stay alive until the
  // sign-in is over.
  session->protocol = protocol;
  session->username = username;
  session->authgroup = authgroup;

  // The session goes in as the library's private pointer and comes back as the context argument of
  // the callbacks above.
  if (openconnect_init_ssl() != 0 ||
      (session->vpn = openconnect_vpninfo_new(kUserAgent, validate_peer_cert, nullptr, process_auth_form,
                                              tovik_session_progress, session)) == nullptr) {
    tovik_write_error(io, nullptr, "internal", "cannot set up libopenconnect");
    return 70;
  }
  openconnect_set_loglevel(session->vpn, session->logLevel);
  // With the system's trust store off, a certificate does not pass by way of a public authority;
  // it comes to validate_peer_cert, where its pin decides.
  openconnect_set_system_trust(session->vpn, 0);
  openconnect_override_getaddrinfo(session->vpn, resolve);
  openconnect_set_webview_callback(session->vpn, open_webview);

  if (openconnect_set_protocol(session->vpn, protocol) != 0 ||
      (os != nullptr && openconnect_set_reported_os(session->vpn, os) != 0) ||
      openconnect_parse_url(session->vpn, server) != 0) {
    tovik_write_error(io, nullptr, "invalid_input", "the server address or protocol was not accepted");
    return 65;
  }
  if (usergroup != nullptr) {
    // The library's own text, not a copy: it stays the library's to free.
    const char* path = openconnect_get_urlpath(session->vpn);
    // A path in the server address wins over usergroup: gw.example/a keeps its path, while a bare
    // gw.example takes the usergroup as one.
    if (path == nullptr || path[0] == '\0') openconnect_set_urlpath(session->vpn, usergroup);
  }
  // The command pipe is how a blocking library call can be interrupted, so it has to exist before
  // openconnect_obtain_cookie starts.
  session->commandFd = openconnect_setup_cmd_pipe(session->vpn);
  if (session->commandFd < 0 || tovik_session_listen(session) != 0) {
    tovik_write_error(io, nullptr, "internal", "cannot listen for the host's answers");
    return 70;
  }

  tovik_session_stage(session, "resolve");
  // Blocks for the whole sign-in; the lookup, certificate and form callbacks run inside this call.
  int rc = openconnect_obtain_cookie(session->vpn);
  // A cookie alone is not success: a cancelled session sends no result, and a result that cannot
  // be written counts as a failure.
  if (rc == 0 && !tovik_session_cancelled(session) && write_result(session) == 0) return 0;
  // The code follows how far the sign-in got. The auth stage is tested first, because a session
  // that reached it has normally seen a certificate as well and would otherwise be called
  // tls_failed.
  const char* fallback = session->currentStage != nullptr && strcmp(session->currentStage, "auth") == 0 ? "auth_failed"
                         : session->tlsSeen                                                             ? "tls_failed"
                                            : "connect_failed";
  tovik_session_report_failure(session, fallback);
  return 69;
}

}  // namespace tovik
