// The mail that brings a participant the personal edit link of their vote,
// in the language of the page they voted on. It is composed here and handed
// to the server's background sender; the delivery itself is mail's.
#include <optional>
#include <string>
#include <string_view>

#include "server/mail/mail.hpp"
#include "server/polls/votes.hpp"
#include "server/server.hpp"
#include "store/polls.hpp"
#include "util/log.hpp"
#include "util/words.hpp"

namespace velmora::server {
namespace {

struct voteMailText {
  std::string_view subject;
  std::string_view body;
};

// Four paragraphs each, one empty line between them, a line feed at the end.
// The French spaces are ordinary ones; the dashes are en dashes.
constexpr util::WordMap<voteMailText, 5> voteMailTexts{{{
    {"en",
     {"Your vote: {poll}",
      "Hello {name},\n\n"
      "thank you for voting in \u201c{poll}\u201d. You can change your vote at any time with this "
      "link:\n\n"
      "{link}\n\n"
      "Keep the link and do not pass it on \u2013 anyone who has it can change your vote.\n"}},
    {"de",
     {"Deine Stimme: {poll}",
      "Hallo {name},\n\n"
      "danke f\u00fcr deine Stimme zu \u201e{poll}\u201c. Mit diesem Link kannst du sie jederzeit "
      "\u00e4ndern:\n\n"
      "{link}\n\n"
      "Bewahre den Link auf und gib ihn nicht weiter \u2013 wer ihn hat, kann deine Stimme "
      "\u00e4ndern.\n"}},
    {"fr",
     {"Votre vote : {poll}",
      "Bonjour {name},\n\n"
      "merci pour votre vote \u00e0 la recherche de date \u00ab {poll} \u00bb. Vous pouvez le "
      "modifier \u00e0 tout moment avec ce lien :\n\n"
      "{link}\n\n"
      "Conservez ce lien et ne le transmettez pas \u2013 toute personne qui le poss\u00e8de peut "
      "modifier votre vote.\n"}},
    {"it",
     {"Il tuo voto: {poll}",
      "Ciao {name},\n\n"
      "grazie per il tuo voto per \u201c{poll}\u201d. Con questo link puoi modificarlo in "
      "qualsiasi momento:\n\n"
      "{link}\n\n"
      "Conserva il link e non passarlo ad altri \u2013 chi lo ha pu\u00f2 modificare il tuo "
      "voto.\n"}},
    {"es",
     {"Tu voto: {poll}",
      "Hola, {name}:\n\n"
      "gracias por votar en \u00ab{poll}\u00bb. Con este enlace puedes cambiar tu voto en "
      "cualquier momento:\n\n"
      "{link}\n\n"
      "Guarda el enlace y no lo compartas: quien lo tenga puede cambiar tu voto.\n"}},
}}};

struct placeholder {
  std::string_view name;
  std::string_view value;
};

// One pass from left to right: a value put in is never searched again, so a
// title holding "{name}" keeps it as it is.
std::string fillIn(std::string_view text, const placeholder (&values)[3]) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const placeholder& p : values) {
        if (text.substr(i).starts_with(p.name)) {
          out += p.value;
          i += p.name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

std::string editLinkAt(std::string_view base, std::string_view voteID, std::string_view token) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += "/p/";
  out += voteID;
  out += '#';
  out += token;
  return out;
}

bool Server::mailEditLink(const store::Poll& p, const store::PollVote& v, std::string_view token,
                          std::string_view lang) {
  if (v.Email.empty()) return false;
  std::string base = flowBase(nullptr);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    util::logf("poll {}: no public address known (VL_PUBLIC_URL) \u2013 edit link not mailed",
               p.ID);
    return false;
  }
  mailSettings s;
  try {
    s = mailConfig();
  } catch (const std::exception&) {
    // Unreadable settings are mail that is not set up: nothing to say here.
    return false;
  }
  if (s.Host.empty() || s.From.empty()) return false;

  std::optional<voteMailText> text = voteMailTexts.find(lang);
  if (!text) text = voteMailTexts.find(p.Lang);
  if (!text) text = voteMailTexts.find("en");
  const std::string link = editLinkAt(base, v.ID, token);
  const placeholder values[3] = {{"{poll}", p.Name}, {"{name}", v.Name}, {"{link}", link}};
  mailMessage m;
  m.To.push_back(v.Email);
  m.Subject = fillIn(text->subject, values);
  m.Body = fillIn(text->body, values);

  const std::int64_t pollID = p.ID;
  const bool handed = sender.post([this, pollID, m = std::move(m)] {
    try {
      sendMail(m);
    } catch (const std::exception& e) {
      util::logf("poll {}: edit link not mailed: {}", pollID, e.what());
    }
  });
  if (!handed) {
    util::logf("poll {}: edit link not mailed: too many mails waiting", pollID);
    return false;
  }
  return true;
}

}  // namespace velmora::server
