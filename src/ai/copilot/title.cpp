/*
 * Makes a title by asking the cloud, then the local engine, with the same prompt, and reduces the
 * first answer to a slug. When there is no answer, or its slug is not useful, the title comes from
 * the transcript by heuristics alone.
 */
#include "ai/copilot/title.h"

#include "ai/cloud_ai.h"
#include "ai/copilot/naming.h"
#include "cloud/account.h"
#include "core/text_util.h"

namespace sonvale::ai::title {

namespace {

constexpr std::string_view kPromptHead =
    "You generate titles for recordings. Return ONLY a snake_case title of 3 to 5 words, written in the same "
    "language as the transcript (not the app's interface language). Summarize the real topic, not the fact that "
    "it is a transcript. Do not use these words unless they are the topic: text, transcript, conversation, "
    "provided, seems, summary, title, texto, transcripcion, conversacion, proporcionado, parece, resumen, titulo. "
    "Add no quotes and no explanation.\n\nExamples:\nTranscript: We talked about renewing the annual contract "
    "with the client Acme and adjusting the price.\nacme_contract_renewal\nTranscript: Hablamos de renovar el "
    "contrato anual con el cliente Acme y ajustar el precio.\nrenovacion_contrato_acme\nTranscript: We went over "
    "login bugs, Stripe payments and the sprint demo.\nlogin_bugs_stripe_demo\n\nTranscript:\n---\n";
// Closes the fence that the head opens around the transcript and ends on the label, so that the
// model's natural continuation is the title itself.
constexpr std::string_view kPromptTail = "\n---\nTitle:";

// Matches the upper bound of 3 to 5 words the prompt asks for; a title built without a model gets
// one word less.
constexpr size_t kModelWords = 5;
constexpr size_t kHeuristicWords = 4;

}  // namespace

std::string title_prompt(std::string_view transcript) {
  std::string out(kPromptHead);
  out += text::trim(transcript);
  out += kPromptTail;
  return out;
}

std::string suggest_title_from_transcript(const TitleRequest& request, const LocalModelEngine& engine,
                                          secrets::SecretStore* credentials) {
  std::optional<std::string> token;
  // Unless the cloud is wanted, the credentials are not consulted. Finding no token just leaves
  // this route out.
  if (request.cloud) {
    if (auto t = cloud::device_token(credentials)) token = std::move(*t);
  }

  std::optional<std::string> answer;
  if (token || engine.port()) {
    const std::string prompt = title_prompt(request.transcript);
    if (token) {
      if (auto text = cloud_ai::complete_text(cloud_ai::base_url(), *token, prompt, kCloudMaxTokens))
        answer = std::move(*text);
    }
    // The port is asked again because a token alone also leads here. Any cloud answer, even one
    // that later proves useless, keeps the engine from being tried.
    if (!answer && engine.port()) {
      const std::string model = request.model.value_or(std::string(kDefaultLocalModel));
      if (auto text = engine.complete(model, prompt)) answer = std::move(*text);
    }
  }
  if (answer) {
    std::string slug = naming::normalize_llm_slug(naming::clean_llm_title(*answer), kModelWords);
    if (naming::slug_is_useful_title(slug)) return slug;
  }
  return naming::suggest_title(request.transcript, kHeuristicWords);
}

}  // namespace sonvale::ai::title
