import { Icon } from '../../components/Icon';
import { fileKindOf } from './fileKinds';

/** The icon of a file's kind in its colour. */
export function FileIcon({ path, size = 16 }: { path: string; size?: number }) {
  const kind = fileKindOf(path);
  return <Icon name={kind.icon} color={kind.color} size={size} />;
}
