// Help → Manual: the chapter list, the chosen chapter rendered by the server
// and sanitised once more here, and its contents. The language choice is kept
// in this browser; links between chapters and to sections stay inside the app.
import DOMPurify from "dompurify";
import { useEffect, useMemo, useState } from "react";
import type { Area } from "../../area";
import { useSession } from "../../context";
import { routePath } from "../../route";
import { useLoad } from "../../useLoad";
import { ErrorNotice, PageHeader, SelectField, Spinner } from "../../components/ui";
import { NotFound } from "../../screens/Pending";
import {
  chapterHash,
  chapterOf,
  idPrefix,
  languageKey,
  languages,
  prepareChapter,
  sectionOf,
  storedLanguage,
  type ChapterList,
  type ChapterText,
  type Language,
  type Section,
} from "./manual";
import "./Manual.css";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export default function Manual({ area }: { area: Area }) {
  // The shell opens a new view for each path; the section is the query part.
  const current = chapterOf(routePath(location.hash));
  const { api } = useSession();
  const [lang, setLang] = useState<Language>(() => storedLanguage(storage()));
  const list = useLoad(() => api.get<ChapterList>(`/docs?lang=${lang}`), [api, lang]);
  const name = current === "" ? (list.data?.chapters[0]?.name ?? "") : (current ?? "");
  const chapter = useLoad(
    () => (name === "" ? Promise.resolve(null) : api.get<ChapterText>(`/docs/${encodeURIComponent(name)}?lang=${lang}`)),
    [api, lang, name],
  );

  if (current === null) return <NotFound />;

  const choose = (v: Language) => {
    storage()?.setItem(languageKey, v);
    setLang(v);
  };

  return (
    <>
      <PageHeader
        title={area.label}
        description={area.description}
        actions={<SelectField label="Language" value={lang} onChange={choose} options={[...languages]} />}
      />
      <ErrorNotice error={list.error ?? chapter.error} />
      <div className="manual">
        <nav className="manual-chapters card" aria-label="Chapters">
          <h2 className="manual-side-title">Chapters</h2>
          {list.data === null ? (
            list.error === null && <Spinner />
          ) : (
            <ol>
              {list.data.chapters.map((c) => (
                <li key={c.name}>
                  <a href={chapterHash(c.name)} aria-current={c.name === name ? "page" : undefined}>
                    {c.title}
                  </a>
                </li>
              ))}
            </ol>
          )}
        </nav>
        {chapter.data ? (
          <Chapter key={`${chapter.data.lang}/${chapter.data.name}`} text={chapter.data} />
        ) : (
          chapter.error === null && <Spinner />
        )}
      </div>
    </>
  );
}

function Chapter({ text }: { text: ChapterText }) {
  const { html, sections } = useMemo(() => {
    // The server renders no raw HTML; this second pass keeps it that way even
    // if a chapter ever slipped through, and prefixes ids so that a chapter's
    // section names cannot clash with the page's own.
    const holder = document.createElement("div");
    holder.innerHTML = DOMPurify.sanitize(text.html, { SANITIZE_NAMED_PROPS: true });
    const found: Section[] = prepareChapter(holder, text.name);
    return { html: holder.innerHTML, sections: found };
  }, [text]);

  useEffect(() => {
    const scroll = () => {
      const section = sectionOf(location.hash);
      if (section === "") return;
      document.getElementById(idPrefix + section)?.scrollIntoView({ block: "start" });
    };
    scroll();
    window.addEventListener("hashchange", scroll);
    return () => window.removeEventListener("hashchange", scroll);
  }, [html]);

  return (
    <div className="manual-body">
      <article className="manual-text card" lang={text.lang} dangerouslySetInnerHTML={{ __html: html }} />
      {sections.length > 0 && (
        <nav className="manual-contents card" aria-label="Contents">
          <h2 className="manual-side-title">Contents</h2>
          <ul>
            {sections.map((s) => (
              <li key={s.id} className={s.level === 3 ? "manual-sub" : undefined}>
                <a href={chapterHash(text.name, s.id)}>{s.title}</a>
              </li>
            ))}
          </ul>
        </nav>
      )}
    </div>
  );
}
