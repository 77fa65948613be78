// The page of a date finding at /p/{token}. Date findings do not exist in this
// version yet.
import { showMessage } from "../connect/index";
import { pickLanguage, texts } from "../texts/index";

const lang = pickLanguage(navigator.languages);
showMessage(texts[lang].unavailable, lang);
