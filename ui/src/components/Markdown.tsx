import ReactMarkdown from 'react-markdown';
import remarkBreaks from 'remark-breaks';
import remarkGfm from 'remark-gfm';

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

export function safeUrl(url: string, key: string): string {
  if (key !== 'href') return '';
  try {
    const parsed = new URL(url);
    return LINK_PROTOCOLS.has(parsed.protocol) ? url : '';
  } catch {
    return '';
  }
}

export function Markdown({ text, className }: { text: string; className?: string }) {
  return (
    <div className={className ?? 'vk-markdown'}>
      <ReactMarkdown remarkPlugins={[remarkGfm, remarkBreaks, showHtmlAsText]} urlTransform={safeUrl}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
