import type { MouseEvent, ReactNode } from 'react';
import ReactMarkdown from 'react-markdown';
import remarkBreaks from 'remark-breaks';
import remarkGfm from 'remark-gfm';
import { openExternalUrl } from '../api';
import { type TranslateFn, translate, useTranslation } from '../i18n';
import { toast } from './notices';

// Markdown from files inside hidden vaults is outside input: it is never turned into markup of
// its own. Raw HTML in it is shown as the text it is, links keep only web and mail addresses, and
// pictures load nothing.

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

function showHtmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === 'html') node.type = 'text';
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

const LINK_PROTOCOLS = new Set(['http:', 'https:', 'mailto:']);

/** A link target kept as a web or mail address (trimmed, quotes escaped), or empty when refused. */
export function safeUrl(url: string, key: string): string {
  if (key !== 'href') return '';
  const target = url.trim().replace(/"/g, '%22');
  try {
    const parsed = new URL(target);
    return LINK_PROTOCOLS.has(parsed.protocol) ? target : '';
  } catch {
    return '';
  }
}

/** The page's translation, or English where the text is shown outside the provider. */
function useOptionalTranslation(): TranslateFn {
  try {
    return useTranslation().t;
  } catch {
    return (key, params) => translate('en', key, params);
  }
}

/** A link never navigates the window: web addresses go to the system browser, mail opens nothing. */
function SafeLink({ href, children }: { href?: string; children?: ReactNode }) {
  const t = useOptionalTranslation();
  if (!href) return <span className="vk-markdown-link-text">{children}</span>;
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    let protocol = '';
    try {
      protocol = new URL(href).protocol;
    } catch {
      return;
    }
    if (protocol !== 'http:' && protocol !== 'https:') return;
    openExternalUrl(href).catch(() => toast.error(t('passwords.error_link_open')));
  };
  return (
    <a href={href} rel="noreferrer noopener" onClick={onClick}>
      {children}
    </a>
  );
}

export function Markdown({ text, className }: { text: string; className?: string }) {
  return (
    <div className={className ?? 'vk-markdown'}>
      <ReactMarkdown
        remarkPlugins={[remarkGfm, remarkBreaks, showHtmlAsText]}
        urlTransform={safeUrl}
        components={{ a: ({ href, children }) => <SafeLink href={href}>{children}</SafeLink> }}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}
