#include <velmor_agent_http/qt_model_http_client.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async_qt/io_exception.hpp>
#include <velmor_async_qt/network_reply.hpp>

#include <cerrno>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

namespace velmor::agent {

namespace {

ModelHttpClientError clientError(QNetworkReply::NetworkError error, const QString& text) {
  const std::string message = text.toStdString();
  if (error == QNetworkReply::SslHandshakeFailedError) {
    return ModelHttpClientError(ModelHttpFailureKind::tls, std::nullopt, message);
  }
  if (error == QNetworkReply::ConnectionRefusedError) {
    return ModelHttpClientError(ModelHttpFailureKind::socket, ECONNREFUSED, message);
  }
  // Closed connections, content, protocol and server errors are the HTTP client's own findings.
  if (error == QNetworkReply::RemoteHostClosedError || error >= QNetworkReply::ContentAccessDenied) {
    return ModelHttpClientError(ModelHttpFailureKind::http, std::nullopt, message);
  }
  return ModelHttpClientError(ModelHttpFailureKind::socket, std::nullopt, message);
}

// What the reply's signals have settled; shared with the jobs they post.
struct ReplyProgress {
  async::Completer<> sent;
  async::Completer<> head;
  std::exception_ptr failure;

  void settle(async::Completer<>& step) {
    if (step.isCompleted()) return;
    if (failure) {
      step.fail(failure);
    } else {
      step.complete();
    }
  }
};

class QtModelHttpClient final : public ModelHttpClient {
 public:
  QtModelHttpClient()
      : executor_(async::Executor::current()),
        manager_(std::make_unique<QNetworkAccessManager>()),
        progress_(std::make_shared<ReplyProgress>()) {}

  ~QtModelHttpClient() override {
    body_.reset();
    if (reply_) {
      QObject::disconnect(reply_, nullptr, nullptr, nullptr);
      reply_->abort();
    }
  }

  async::Task<> post(std::string url, HttpHeaders headers, std::string body) override {
    if (closed_ || reply_) {
      throw ModelHttpClientError(ModelHttpFailureKind::http, std::nullopt, "Request was closed");
    }
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : headers) {
      request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    reply_ = manager_->post(request, QByteArray::fromStdString(body));
    QNetworkReply* reply = reply_;
    const auto later = [executor = executor_, progress = progress_](auto job) {
      if (executor == nullptr) return job(*progress);
      executor->post([progress, job = std::move(job)] { job(*progress); });
    };
    QObject::connect(reply, &QNetworkReply::requestSent, reply,
                     [later] { later([](ReplyProgress& p) { p.settle(p.sent); }); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [later] {
      later([](ReplyProgress& p) {
        p.settle(p.sent);
        p.settle(p.head);
      });
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [later, reply] {
      std::exception_ptr failure;
      if (reply->error() != QNetworkReply::NoError) {
        failure = std::make_exception_ptr(clientError(reply->error(), reply->errorString()));
      }
      later([failure](ReplyProgress& p) {
        if (!p.failure) p.failure = failure;
        p.settle(p.sent);
        p.settle(p.head);
      });
    });
    body_.emplace(async_qt::chunks(*reply).iterate());
    co_await progress_->sent.future();
  }

  async::Task<ModelHttpHead> head() override {
    co_await progress_->head.future();
    ModelHttpHead head;
    if (reply_) {
      head.status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (reply_->hasRawHeader("content-type")) head.contentType = reply_->rawHeader("content-type").toStdString();
    }
    co_return head;
  }

  async::Task<std::optional<std::string>> read() override {
    if (!body_) co_return std::nullopt;
    std::optional<QByteArray> chunk;
    try {
      chunk = co_await body_->next();
    } catch (const async_qt::IoException&) {
      if (reply_) throw clientError(reply_->error(), reply_->errorString());
      throw ModelHttpClientError(ModelHttpFailureKind::http, std::nullopt, "Network reply was destroyed");
    }
    if (!chunk) co_return std::nullopt;
    co_return chunk->toStdString();
  }

  void forceClose() noexcept override {
    closed_ = true;
    if (reply_ && !reply_->isFinished()) reply_->abort();
  }

 private:
  async::Executor* executor_;
  std::unique_ptr<QNetworkAccessManager> manager_;
  QPointer<QNetworkReply> reply_;
  std::shared_ptr<ReplyProgress> progress_;
  std::optional<async::StreamIterator<QByteArray>> body_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ModelHttpClient> makeQtModelHttpClient() { return std::make_unique<QtModelHttpClient>(); }

ModelHttpClientFactory qtModelHttpClientFactory() {
  return [] { return makeQtModelHttpClient(); };
}

}  // namespace velmor::agent
