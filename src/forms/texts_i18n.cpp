// The tables of visitor texts in five languages and the look-up of one text.

#include "forms/texts_i18n.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace velmora::forms {
namespace {

using Table = std::array<std::string_view, textKeys.size()>;

// Each table follows the order of `textKeys`. German, Italian and Spanish
// address the visitor familiarly, French politely.
constexpr Table kEnglish = {
    "Next",
    "Back",
    "Submit",
    "Please fill in this field.",
    "Please enter a valid email address.",
    "Please enter a valid web address.",
    "Please enter a valid phone number.",
    "Please enter a number.",
    "Please enter a valid date.",
    "Please enter at least {min} characters.",
    "Please enter at most {max} characters.",
    "Please enter {min} or more.",
    "Please enter {max} or less.",
    "Please choose {min} or later.",
    "Please choose {max} or earlier.",
    "Please check your input.",
    "Please choose \u2026",
    "Yes",
    "No",
    "Choose a file",
    "The file is too large (max. {max} MB).",
    "This file type is not allowed.",
    "Step {n} of {total}",
    "Thank you!",
    "We have received your message.",
    "Sending \u2026",
    "Sending failed. Please try again.",
    "This field could not be loaded.",
    "Your answers are saved as soon as you continue.",
    "Remember my progress on this device",
    "Welcome back!",
    "You have already started this form. Do you want to continue where you left off?",
    "Continue",
    "Start over",
    "Your saved answers are no longer available \u2013 please start again.",
    "Continue later",
    "Open this link to continue \u2013 on this or another device. Anyone with the link can see "
    "your answers.",
    "Copy link",
    "Link copied",
    "All places are taken \u2013 registration is closed.",
    "Only {remaining} of {max} places left.",
};

// The array type fixes the number of slots: a surplus entry fails to compile, but a missing one
// leaves an empty text in the last slot. Two string literals with no comma between them join into
// one entry, which is how the long texts here span two lines. A comma dropped between two entries
// would therefore still compile and move each later text to the key before its own.
constexpr Table kGerman = {
    "Weiter",
    "Zur\u00fcck",
    "Absenden",
    "Bitte f\u00fclle dieses Feld aus.",
    "Bitte gib eine g\u00fcltige E-Mail-Adresse ein.",
    "Bitte gib eine g\u00fcltige Webadresse ein.",
    "Bitte gib eine g\u00fcltige Telefonnummer ein.",
    "Bitte gib eine Zahl ein.",
    "Bitte gib ein g\u00fcltiges Datum ein.",
    "Bitte gib mindestens {min} Zeichen ein.",
    "Bitte gib h\u00f6chstens {max} Zeichen ein.",
    "Bitte gib {min} oder mehr ein.",
    "Bitte gib {max} oder weniger ein.",
    "Bitte w\u00e4hle {min} oder sp\u00e4ter.",
    "Bitte w\u00e4hle {max} oder fr\u00fcher.",
    "Bitte \u00fcberpr\u00fcfe deine Eingabe.",
    "Bitte w\u00e4hlen \u2026",
    "Ja",
    "Nein",
    "Datei ausw\u00e4hlen",
    "Die Datei ist zu gro\u00df (max. {max} MB).",
    "Dieser Dateityp ist nicht erlaubt.",
    "Schritt {n} von {total}",
    "Vielen Dank!",
    "Wir haben deine Nachricht erhalten.",
    "Wird gesendet \u2026",
    "Senden fehlgeschlagen. Bitte versuche es erneut.",
    "Dieses Feld konnte nicht geladen werden.",
    "Deine Antworten werden gespeichert, sobald du weitergehst.",
    "Meinen Fortschritt auf diesem Ger\u00e4t merken",
    "Willkommen zur\u00fcck!",
    "Du hast dieses Formular bereits begonnen. M\u00f6chtest du dort weitermachen, wo du "
    "aufgeh\u00f6rt hast?",
    "Fortsetzen",
    "Neu beginnen",
    "Deine gespeicherten Antworten sind nicht mehr verf\u00fcgbar \u2013 bitte beginne von vorn.",
    "Sp\u00e4ter fortsetzen",
    "\u00d6ffne diesen Link, um fortzufahren \u2013 auf diesem oder einem anderen Ger\u00e4t. "
    "Jeder mit dem Link kann deine Antworten sehen.",
    "Link kopieren",
    "Link kopiert",
    "Alle Pl\u00e4tze sind vergeben \u2013 die Anmeldung ist geschlossen.",
    "Nur noch {remaining} von {max} Pl\u00e4tzen frei.",
};

// Words in braces are parameter names that Definition::Text matches literally, so they stay
// untranslated and may stand anywhere in the sentence. Units belong to the text, as "Mo" does
// here: the number passed for {max} is put in as it is, without conversion.
constexpr Table kFrench = {
    "Suivant",
    "Retour",
    "Envoyer",
    "Veuillez remplir ce champ.",
    "Veuillez saisir une adresse e-mail valide.",
    "Veuillez saisir une adresse web valide.",
    "Veuillez saisir un num\u00e9ro de t\u00e9l\u00e9phone valide.",
    "Veuillez saisir un nombre.",
    "Veuillez saisir une date valide.",
    "Veuillez saisir au moins {min} caract\u00e8res.",
    "Veuillez saisir au plus {max} caract\u00e8res.",
    "Veuillez saisir {min} ou plus.",
    "Veuillez saisir {max} ou moins.",
    "Veuillez choisir {min} ou une date ult\u00e9rieure.",
    "Veuillez choisir {max} ou une date ant\u00e9rieure.",
    "Veuillez v\u00e9rifier votre saisie.",
    "Veuillez choisir \u2026",
    "Oui",
    "Non",
    "Choisir un fichier",
    "Le fichier est trop volumineux (max. {max} Mo).",
    "Ce type de fichier n\u2019est pas autoris\u00e9.",
    "\u00c9tape {n} sur {total}",
    "Merci !",
    "Nous avons bien re\u00e7u votre message.",
    "Envoi en cours \u2026",
    "L\u2019envoi a \u00e9chou\u00e9. Veuillez r\u00e9essayer.",
    "Ce champ n\u2019a pas pu \u00eatre charg\u00e9.",
    "Vos r\u00e9ponses sont enregistr\u00e9es d\u00e8s que vous continuez.",
    "M\u00e9moriser ma progression sur cet appareil",
    "Bon retour !",
    "Vous avez d\u00e9j\u00e0 commenc\u00e9 ce formulaire. Voulez-vous reprendre l\u00e0 o\u00f9 "
    "vous vous \u00e9tiez arr\u00eat\u00e9 ?",
    "Continuer",
    "Recommencer",
    "Vos r\u00e9ponses enregistr\u00e9es ne sont plus disponibles \u2013 veuillez recommencer.",
    "Continuer plus tard",
    "Ouvrez ce lien pour continuer \u2013 sur cet appareil ou sur un autre. Toute personne "
    "disposant du lien peut voir vos r\u00e9ponses.",
    "Copier le lien",
    "Lien copi\u00e9",
    "Toutes les places sont prises \u2013 les inscriptions sont closes.",
    "Plus que {remaining} places libres sur {max}.",
};

constexpr Table kItalian = {
    "Avanti",
    "Indietro",
    "Invia",
    "Compila questo campo.",
    "Inserisci un indirizzo email valido.",
    "Inserisci un indirizzo web valido.",
    "Inserisci un numero di telefono valido.",
    "Inserisci un numero.",
    "Inserisci una data valida.",
    "Inserisci almeno {min} caratteri.",
    "Inserisci al massimo {max} caratteri.",
    "Inserisci {min} o pi\u00f9.",
    "Inserisci {max} o meno.",
    "Scegli {min} o una data successiva.",
    "Scegli {max} o una data precedente.",
    "Controlla i dati inseriti.",
    "Scegli \u2026",
    "S\u00ec",
    "No",
    "Scegli un file",
    "Il file \u00e8 troppo grande (max. {max} MB).",
    "Questo tipo di file non \u00e8 consentito.",
    "Passo {n} di {total}",
    "Grazie!",
    "Abbiamo ricevuto il tuo messaggio.",
    "Invio in corso \u2026",
    "Invio non riuscito. Riprova.",
    "Impossibile caricare questo campo.",
    "Le tue risposte vengono salvate non appena prosegui.",
    "Ricorda i miei progressi su questo dispositivo",
    "Bentornato!",
    "Hai gi\u00e0 iniziato questo modulo. Vuoi continuare da dove avevi interrotto?",
    "Continua",
    "Ricomincia",
    "Le tue risposte salvate non sono pi\u00f9 disponibili \u2013 ricomincia da capo.",
    "Continua pi\u00f9 tardi",
    "Apri questo link per continuare \u2013 su questo o su un altro dispositivo. Chiunque abbia "
    "il link pu\u00f2 vedere le tue risposte.",
    "Copia link",
    "Link copiato",
    "Tutti i posti sono occupati \u2013 le iscrizioni sono chiuse.",
    "Solo {remaining} posti liberi su {max}.",
};

// The last entry shows how two parameters fill one text: with remaining 3 and max 20 it becomes
// "Solo quedan 3 de 20 plazas."
constexpr Table kSpanish = {
    "Siguiente",
    "Atr\u00e1s",
    "Enviar",
    "Rellena este campo.",
    "Introduce una direcci\u00f3n de correo electr\u00f3nico v\u00e1lida.",
    "Introduce una direcci\u00f3n web v\u00e1lida.",
    "Introduce un n\u00famero de tel\u00e9fono v\u00e1lido.",
    "Introduce un n\u00famero.",
    "Introduce una fecha v\u00e1lida.",
    "Introduce al menos {min} caracteres.",
    "Introduce como m\u00e1ximo {max} caracteres.",
    "Introduce {min} o m\u00e1s.",
    "Introduce {max} o menos.",
    "Elige {min} o una fecha posterior.",
    "Elige {max} o una fecha anterior.",
    "Revisa lo que has introducido.",
    "Elige \u2026",
    "S\u00ed",
    "No",
    "Elige un archivo",
    "El archivo es demasiado grande (m\u00e1x. {max} MB).",
    "Este tipo de archivo no est\u00e1 permitido.",
    "Paso {n} de {total}",
    "\u00a1Gracias!",
    "Hemos recibido tu mensaje.",
    "Enviando \u2026",
    "No se pudo enviar. Int\u00e9ntalo de nuevo.",
    "No se pudo cargar este campo.",
    "Tus respuestas se guardan en cuanto contin\u00faas.",
    "Recordar mi progreso en este dispositivo",
    "\u00a1Hola de nuevo!",
    "Ya has empezado este formulario. \u00bfQuieres continuar donde lo dejaste?",
    "Continuar",
    "Empezar de nuevo",
    "Tus respuestas guardadas ya no est\u00e1n disponibles \u2013 vuelve a empezar.",
    "Continuar m\u00e1s tarde",
    "Abre este enlace para continuar \u2013 en este u otro dispositivo. Cualquiera con el enlace "
    "puede ver tus respuestas.",
    "Copiar enlace",
    "Enlace copiado",
    "Todas las plazas est\u00e1n ocupadas \u2013 la inscripci\u00f3n est\u00e1 cerrada.",
    "Solo quedan {remaining} de {max} plazas.",
};

// Pairs key and text purely by position: index 3 joins "required" with the fourth entry of the
// table. Since the loop runs over textKeys, every map built here holds all the keys, which
// TextsFor and NewIn rely on.
TextMap mapOf(const Table& table) {
  TextMap m;
  for (std::size_t i = 0; i < textKeys.size(); ++i) {
    m.emplace(textKeys[i], table[i]);
  }
  return m;
}

// A parameter value as it stands in a text: integers in decimal, texts as
// they are.
std::string textForm(const boost::json::value& v) {
  // Boost.JSON keeps signed integers, unsigned integers and doubles as separate kinds, and each
  // getter is valid only for its own kind, so each needs its own case.
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      // The plain format gives the shortest digits that read back to the same double, whatever the
      // locale: 2.5 becomes "2.5". Very large values get an exponent, such as 1e+21, unlike the
      // output of fmtNum.
      return fmt::format("{}", v.get_double());
    case boost::json::kind::bool_:
      // These words are fixed and do not go through the translated "yes" and "no" texts.
      return v.get_bool() ? "true" : "false";
    default:
      // Null, arrays and objects end up here and appear as JSON.
      return json::encode(v);
  }
}

// Edits the text in place from left to right. The search string must not be empty, because an
// empty one matches at every position and the loop would not end with a non-empty replacement; the
// one caller passes a name in braces, so at least two characters. Neither view may point into the
// text being changed, since replacing can move its buffer.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted value, not at its start. Otherwise replacing "{max}" by
  // a value that itself contains "{max}" would find its own output again and never finish.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Works because the English map is built from textKeys, so being in one means being in the other.
// The two calls return the same static object, which is what makes comparing their iterators
// valid. The match is exact, including case.
bool isTextKey(std::string_view key) { return defaultTexts().find(key) != defaultTexts().end(); }

const TextMap& defaultTexts() {
  // Built on the first call, which C++ makes safe among concurrent threads, and kept until the
  // program ends, so callers may hold on to the reference. Being local, it is also ready for code
  // that runs during static initialization elsewhere.
  static const TextMap texts = mapOf(kEnglish);
  return texts;
}

const std::map<std::string, TextMap, std::less<>>& translations() {
  // Adding a language takes a table and an entry here; TextsFor then finds it by its code. The
  // transparent comparison lets that look-up use a string_view without building a string.
  static const std::map<std::string, TextMap, std::less<>> tables = {
      {"de", mapOf(kGerman)},
      {"fr", mapOf(kFrench)},
      {"it", mapOf(kItalian)},
      {"es", mapOf(kSpanish)},
  };
  return tables;
}

TextMap TextsFor(std::string_view lang) {
  // Starts from a copy, so the overlay below leaves the shared English map untouched.
  TextMap texts = defaultTexts();
  const auto& all = translations();
  if (auto it = all.find(lang); it != all.end()) {
    // Assignment through the index operator is needed here: emplace would keep the English text
    // already stored under the key.
    for (const auto& [key, text] : it->second) texts[key] = text;
  }
  return texts;
}

Definition NewIn(std::string_view lang) {
  Definition d;
  d.Settings.Layout = "steps";
  // Must come before the thank-you fields, which read from this map. The at() calls there throw on
  // a missing key, but TextsFor returns the full set for any language code, even an unknown one.
  d.Settings.Texts = TextsFor(lang);
  d.Steps.emplace_back().ID = "s1";
  d.Thanks.Mode = "message";
  d.Thanks.Title = d.Settings.Texts.at("thanks_title");
  d.Thanks.Text = d.Settings.Texts.at("thanks_text");
  return d;
}

// Looks the key up from the most specific place to the most general: the field's messages, the
// step's texts, the form's settings, then the English defaults. A null field or step is skipped.
// The first entry found wins even if its text is empty, and a key found nowhere gives an empty
// string.
std::string Definition::Text(std::string_view key, const Field* field, const forms::Step* step,
                             const boost::json::object& params) const {
  std::string text;
  // Writes the text only on a hit and reports it, so the chain below can stop at the first source
  // that has the key.
  auto from = [&](const TextMap& m) {
    const auto it = m.find(key);
    if (it == m.end()) return false;
    text = it->second;
    return true;
  };
  // Short-circuiting does the ordering: a hit in the field's messages makes the first part false,
  // and neither the step nor the settings are consulted.
  if (!(field && from(field->Messages)) && !(step && from(step->Texts)) && !from(Settings.Texts)) {
    from(defaultTexts());
  }
  for (const auto& kv : params) {
    // Saves formatting the remaining parameters once no opening brace is left.
    if (text.find('{') == std::string::npos) break;
    // In the format string, doubled braces stand for literal ones, so the key "n" yields "{n}".
    // With n = 2 and total = 5, "Step {n} of {total}" becomes "Step 2 of 5". A parameter the text
    // does not mention changes nothing, and a placeholder without a parameter stays visible in
    // braces.
    replaceAll(text, fmt::format("{{{}}}", std::string_view(kv.key())), textForm(kv.value()));
  }
  return text;
}

}  // namespace velmora::forms
