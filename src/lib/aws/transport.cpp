/*
 * Sends signed requests to an AWS service and decides what happens to the answers. Send runs the
 * retry loop and calls SendOnce for each attempt, so every attempt is signed anew with the clock's
 * current time. SendOnce builds the URL, signs, sends and checks the length of an unstreamed
 * answer. Send then returns an answer below 300, or turns anything else into an error that the
 * retry policy judges.
 */
#include "lib/aws/transport.h"

#include <fmt/format.h>

#include <charconv>

#include "lib/aws/sigv4.h"

namespace aws {

std::shared_ptr<net::HTTPClient> DefaultHTTPClient() {
  net::HTTPClientOptions opts;
  opts.Proxy = net::ProxyMode::kEnvironment;
  // A redirect is signed for another host and would carry the signature there: never follow.
  opts.Redirects = net::RedirectMode::kReturn;
  return std::make_shared<net::HTTPClient>(std::move(opts));
}

Transport::Transport(Config config, std::string service, Endpoint endpoint, ErrorBody errorForm)
    : config_(std::move(config)),
      service_(std::move(service)),
      endpoint_(std::move(endpoint)),
      errorForm_(errorForm) {
  if (!config_.HTTP) config_.HTTP = DefaultHTTPClient();
}

base::Expected<net::HTTPResponse> Transport::SendOnce(const base::Context& ctx,
                                                      const ServiceRequest& req,
                                                      const net::BodyOptions* body) const {
  net::HTTPRequest hr;
  hr.Method = req.Method;
  // The URL and the signature must name the same host, so both take it from here.
  const std::string& host = req.Host.empty() ? endpoint_.Host : req.Host;
  hr.URL = fmt::format("{}://{}{}", endpoint_.Scheme, host, req.Path);
  if (!req.Query.empty()) hr.URL += "?" + EncodeQuery(req.Query);
  hr.Headers = req.Headers;
  hr.Body = req.Body;
  hr.SendEmptyBody = req.Method == "POST" || req.Method == "PUT";
  // The signature is computed from the same parts the request is built from and added to
  // hr.Headers. Changing the method, path, query or body of hr after this point would make the
  // service refuse it.
  SignInput in{req.Method, host, req.Path, req.Query, req.Body};
  Sign(in, hr.Headers, config_.Creds, config_.Region, service_, ctx.GetClock().Now());
  auto resp = body ? config_.HTTP->Do(ctx, hr, *body) : config_.HTTP->Do(ctx, hr);
  if (!resp) return base::Wrap(resp.error(), fmt::format("{}: {}", req.Operation, resp.error()));
  // A HEAD answer announces the length of a body it does not carry, so comparing the two would
  // fail every time.
  if (!body && req.Method != "HEAD" && resp->Status < 300) {
    // A body shorter than announced is a cut connection, never an answer.
    if (auto cl = resp->Headers.Get("Content-Length")) {
      // n stays -1 when the header is not a number, which turns the check off. With 1000 announced
      // and 600 received, the answer becomes a kIO error.
      int64_t n = -1;
      std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (n >= 0 && static_cast<int64_t>(resp->Body.size()) != n) {
        return base::Error(fmt::format("{}: unexpected EOF: body of {} bytes, {} announced",
                                       req.Operation, resp->Body.size(), n),
                           base::ErrorKind::kIO);
      }
    }
  }
  return resp;
}

base::Expected<net::HTTPResponse> Transport::Send(const base::Context& ctx,
                                                  const ServiceRequest& req,
                                                  const net::BodyOptions* body) const {
  for (int attempt = 0;; attempt++) {
    // A refused answer's body is kept for its error, not handed to the caller's consumer.
    int status = 0;
    // Declared inside the loop, so no attempt sees the status or error text of an earlier one.
    std::string errorBody;
    net::BodyOptions opts;
    if (body) {
      opts.Limit = body->Limit;
      opts.OnResponse = [&](const net::HTTPResponse& head) -> base::Expected<void> {
        // OnData below relies on this status to tell the caller's data from an error text.
        status = head.Status;
        return body->OnResponse ? body->OnResponse(head) : base::Expected<void>();
      };
      if (body->OnData) {
        opts.OnData = [&](std::string_view piece) -> base::Expected<void> {
          if (status < 300) return body->OnData(piece);
          if (errorBody.size() < 64 * 1024) errorBody.append(piece);
          return {};
        };
      }
    }
    auto resp = SendOnce(ctx, req, body ? &opts : nullptr);
    if (resp && resp->Status < 300) return resp;
    std::optional<base::Error> err;
    if (resp) {
      // The refusal's text was collected apart from the answer; ResponseError needs it back in the
      // body.
      if (body && body->OnData) resp->Body = std::move(errorBody);
      err = ResponseError(req.Operation, *resp, errorForm_);
    } else {
      err = std::move(resp).error();
    }
    // attempt counts from 0, so MaxRetries of 3 allows four sends in all.
    if (attempt >= config_.Retry.MaxRetries || !config_.Retry.Retryable(*err) || ctx.Done()) {
      return std::move(*err);
    }
    const base::Duration pause = config_.Retry.Delay(attempt);
    // A pause that would use up the remaining time is not begun, so the caller gets the service's
    // error at once instead of waiting for a deadline.
    if (pause >= ctx.Remaining() || !ctx.Sleep(pause)) return std::move(*err);
  }
}

}  // namespace aws
