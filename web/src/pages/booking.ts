// The page of a booking page at /b/{key}. Booking pages do not exist in this
// version yet.
import { showMessage } from "../connect/index";
import { pickLanguage, texts } from "../texts/index";

const lang = pickLanguage(navigator.languages);
showMessage(texts[lang].unavailable, lang);
